#include "server/awake_policy.h"

namespace pistavolo {

void AwakePolicy::on(LinkLife event) {
    switch (event) {
    case LinkLife::logged_in:
        if (hold_ || stopped_) return;
        // Keeping the PC awake is a courtesy: whatever goes wrong with it must not fail the login.
        try {
            hold_ = take_();
        } catch (...) {
            hold_.reset();
        }
        return;
    case LinkLife::shutting_down:
        stopped_ = true;
        [[fallthrough]];
    case LinkLife::worker_ended:
    case LinkLife::logged_out:
        hold_.reset();
        return;
    }
}

}  // namespace pistavolo
