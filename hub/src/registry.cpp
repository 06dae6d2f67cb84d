// SPDX-License-Identifier: MIT
#include "registry.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace vorn::hub {

CRegistry::CRegistry(const std::vector<ControllerSettings>& settings, CRecord& record)
    : m_record(record) {
    for (const ControllerSettings& one : settings) {
        m_owned.push_back(std::make_unique<CController>(one));
        m_owned.back()->AddDoneWatcher([&record](const RecordEntry& entry) { record.Add(entry); });
        m_byName.push_back(m_owned.back().get());
    }
    std::sort(m_byName.begin(), m_byName.end(), [](const CController* a, const CController* b) {
        return a->Settings().name < b->Settings().name;
    });
}

CController* CRegistry::Find(const std::string& name) const {
    const auto found = std::lower_bound(
        m_byName.begin(), m_byName.end(), name,
        [](const CController* controller, const std::string& key) {
            return controller->Settings().name < key;
        });
    return found != m_byName.end() && (*found)->Settings().name == name ? *found : nullptr;
}

void CRegistry::StartAll() {
    for (CController* controller : m_byName) {
        controller->Start();
    }
}

void CRegistry::StopAll() {
    // Each owner's stop waits for its call under way to end: side by side,
    // so that the stop takes as long as the slowest, not their sum.
    std::vector<std::thread> stopping;
    for (CController* controller : m_byName) {
        try {
            stopping.emplace_back([controller] { controller->Stop(); });
        } catch (const std::system_error&) {
            controller->Stop();
        }
    }
    for (std::thread& thread : stopping) {
        thread.join();
    }
}

}  // namespace vorn::hub
