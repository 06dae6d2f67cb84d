// SPDX-License-Identifier: MIT
#include "metrics.h"

#include <sstream>

namespace vorn::hub {

// Writes one block for each metric, with its HELP and TYPE lines and then its samples by
// controller, since the Prometheus format wants a metric's samples together. That is why the
// controllers are walked again for each block instead of once. The values are read as the text is
// built, with nothing kept between calls.
std::string MetricsText(const CRegistry& registry) {
    const std::vector<CController*>& all = registry.All();
    std::ostringstream out;
    out << "# HELP vorn_controller_up Whether the controller's port is open.\n"
           "# TYPE vorn_controller_up gauge\n";
    for (const CController* controller : all) {
        out << "vorn_controller_up{controller=\"" << controller->Settings().name << "\"} "
            << (controller->Online() ? 1 : 0) << "\n";
    }
    out << "# HELP vorn_asks_total Asks the controller has answered or failed.\n"
           "# TYPE vorn_asks_total counter\n";
    for (const CController* controller : all) {
        out << "vorn_asks_total{controller=\"" << controller->Settings().name << "\"} "
            << controller->Asks() << "\n";
    }
    out << "# HELP vorn_errors_total Asks that failed, by the link's code.\n"
           "# TYPE vorn_errors_total counter\n";
    for (const CController* controller : all) {
        // A controller with no errors gives no line here, so its series appears with the first
        // failure.
        for (const auto& [code, count] : controller->Errors()) {
            out << "vorn_errors_total{controller=\"" << controller->Settings().name
                << "\",code=\"" << code << "\"} " << count << "\n";
        }
    }
    out << "# HELP vorn_queue_depth Asks waiting their turn.\n"
           "# TYPE vorn_queue_depth gauge\n";
    for (const CController* controller : all) {
        out << "vorn_queue_depth{controller=\"" << controller->Settings().name << "\"} "
            << controller->Depth() << "\n";
    }
    out << "# HELP vorn_ask_seconds How long an ask took, from any face.\n"
           "# TYPE vorn_ask_seconds histogram\n";
    for (const CController* controller : all) {
        const std::string& name = controller->Settings().name;
        // Held in one object for the whole histogram, so buckets, sum and count come from the same
        // AskTimes call.
        const CController::Timings times = controller->AskTimes();
        uint64_t cumulative = 0;
        for (size_t i = 0; i < std::size(CController::Timings::kBounds); ++i) {
            // Prometheus buckets include the ones below them, while buckets[i] are counted apart:
            // 2, 3 and 1 are written as 2, 5 and 6.
            cumulative += times.buckets[i];
            out << "vorn_ask_seconds_bucket{controller=\"" << name << "\",le=\""
                << CController::Timings::kBounds[i] << "\"} " << cumulative << "\n";
        }
        // The +Inf bucket has to equal the count sample below, so both are times.count.
        out << "vorn_ask_seconds_bucket{controller=\"" << name << "\",le=\"+Inf\"} "
            << times.count << "\n";
        out << "vorn_ask_seconds_sum{controller=\"" << name << "\"} " << times.sum << "\n";
        out << "vorn_ask_seconds_count{controller=\"" << name << "\"} " << times.count << "\n";
    }
    return out.str();
}

}  // namespace vorn::hub
