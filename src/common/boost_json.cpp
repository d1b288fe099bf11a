// Boost.JSON for builds without its library (the Windows cross build): its header-only source, compiled once.
#include <boost/json/src.hpp>
