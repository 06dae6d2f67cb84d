// SPDX-License-Identifier: MIT
#include "answer.h"

#include <algorithm>
#include <cstdio>

#include "frame_reader.h"
#include "pattern.h"

namespace vorn::sim {

// A negative seed becomes 0 here, but Cuts draws no random numbers in that case.
CAnswerRules::CAnswerRules(const Options& options)
    : m_options(options),
      m_random(static_cast<uint32_t>(std::max<long>(options.splitRandomSeed, 0))) {}

// With hangupAfter 2, the second answer goes out whole and carries the hang-up, and later commands
// get only a hang-up. With hangupMidAnswer, two answers go out whole and the third is cut to half.
// A negative hangupAfter turns this off.
AnswerPlan CAnswerRules::Next(const std::string& command) {
    AnswerPlan plan;
    double share = 1.0;
    const bool hangingUp = m_options.hangupAfter >= 0 && m_answered >= m_options.hangupAfter;
    if (hangingUp) {
        plan.hangUp = true;
        if (!m_options.hangupMidAnswer) {
            plan.send = false;
            return plan;
        }
        share = 0.5;
    } else {
        ++m_answered;
        plan.hangUp = !m_options.hangupMidAnswer && m_options.hangupAfter >= 0 &&
                      m_answered >= m_options.hangupAfter;
    }
    // Checked after the counting, so commands met with silence still bring the hang-up nearer.
    if (m_options.silent) {
        plan.send = false;
        return plan;
    }
    plan.delayMs = m_options.delayMs;
    plan.frame = Frame(command);
    // Rounds down: a 7-byte frame at half share keeps 3 bytes and loses its end.
    plan.frame.resize(static_cast<size_t>(static_cast<double>(plan.frame.size()) * share));
    plan.cuts = Cuts(plan.frame.size());
    return plan;
}

std::string CAnswerRules::Frame(const std::string& command) const {
    const auto found = m_options.answers.find(command);
    std::string text = found != m_options.answers.end() ? found->second : m_options.defaultAnswer;
    unsigned long length = 0;
    unsigned long seed = 0;
    // Both numbers must parse, or the answer looked up above stands.
    if (m_options.lengthAnswers &&
        std::sscanf(command.c_str(), "LEN %lu %lu", &length, &seed) == 2) {
        text = PatternText(length > 4096 ? 4096 : length, static_cast<uint32_t>(seed));
    }
    if (m_options.tooLong) {
        // Sets the length to exactly 600: shorter text is padded, and a longer LEN answer is cut.
        text.resize(600, 'L');
    }
    std::string frame = (m_options.badFirstByte ? std::string("\n") : std::string(1, kStx)) + text;
    if (!m_options.noEtx) {
        frame += kEtx;
    }
    if (m_options.doubleFrames) {
        frame += std::string(1, kStx) + "SECOND" + kEtx;
    }
    return frame;
}

std::vector<std::pair<size_t, long>> CAnswerRules::Cuts(size_t size) {
    std::vector<std::pair<size_t, long>> cuts;
    if (m_options.splitRandomSeed >= 0) {
        const int count = static_cast<int>(m_random() % 3);
        for (int i = 0; i < count && size > 1; ++i) {
            // Positions run from 1 to size - 1, so no cut falls at either end; the loop's size
            // check keeps the modulus above 0. Two cuts may coincide.
            cuts.emplace_back(1 + m_random() % (size - 1), static_cast<long>(m_random() % 16));
        }
        std::sort(cuts.begin(), cuts.end());
    } else {
        const size_t pieces = static_cast<size_t>(m_options.splitPieces);
        // Rounded up: 10 bytes in 3 pieces gives 4, with cuts at 4 and 8. splitPieces must not be
        // 0. An empty frame gets no cuts.
        const size_t piece = (size + pieces - 1) / pieces;
        for (size_t at = piece; at < size; at += piece) {
            cuts.emplace_back(at, m_options.splitPauseMs);
        }
    }
    return cuts;
}

}  // namespace vorn::sim
