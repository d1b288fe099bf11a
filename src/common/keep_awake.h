#pragma once
// Keeps the PC from going to sleep while a hold exists: a logind inhibitor on Linux, a power request on Windows,
// a power assertion held by caffeinate on macOS. One implementation file per platform. Asking never blocks the
// caller: where the OS answers asynchronously the answer arrives on the given executor, and where nothing
// answers (no system bus, no logind) the PC simply sleeps as it would have, and nothing is reported.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace pistavolo {

class KeepAwake {
public:
    enum class State {
        asking,       // the request is on its way
        held,         // the OS keeps the PC awake for us
        unavailable,  // refused, or nobody to ask: the PC sleeps as usual
    };
    virtual ~KeepAwake() = default;  // lets the PC sleep again, at once; an answer still to come is dropped
    virtual State state() const = 0;
};

// Starts asking the OS now and returns at once. The hold lasts until the returned object is destroyed, which
// must happen on `executor`'s thread (or while its event loop is not running).
std::unique_ptr<KeepAwake> keep_pc_awake(boost::asio::any_io_executor executor);

}  // namespace pistavolo
