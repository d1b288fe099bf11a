#pragma once
// What an OS helper of the desktop program answers: whether it worked, and a message for the operator.
#include <string>

namespace pistavolo {

struct ResultRecord {
    bool ok = false;
    std::string message;

    friend bool operator==(const ResultRecord&, const ResultRecord&) = default;
};

}  // namespace pistavolo
