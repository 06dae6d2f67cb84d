// SPDX-License-Identifier: MIT
// The controllers a hub serves, by name, and the one source of asker ids,
// so that no two askers of any faces share a turn.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "controller.h"
#include "record.h"

namespace vorn::hub {

class CRegistry {
public:
    // Each ask that was answered goes in `record`, which outlives the registry.
    CRegistry(const std::vector<ControllerSettings>& settings, CRecord& record);
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // nullptr for a name no controller has.
    CController* Find(const std::string& name) const;
    // Every controller, by name.
    const std::vector<CController*>& All() const { return m_byName; }
    AskerId NewAsker() { return ++m_lastAsker; }
    CRecord& Record() const { return m_record; }

    void StartAll();
    // Each controller's asks waiting are answered that they were not sent.
    void StopAll();

private:
    std::vector<std::unique_ptr<CController>> m_owned;
    std::vector<CController*> m_byName;
    std::atomic<AskerId> m_lastAsker{0};
    CRecord& m_record;
};

}  // namespace vorn::hub
