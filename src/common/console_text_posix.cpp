#include "common/console_text.h"

namespace pistavolo {

std::string console_output_to_utf8(std::string_view output, unsigned) { return std::string(output); }

}  // namespace pistavolo
