// Boost.JSON's compiled part, for builds that have Boost's headers but not its
// libraries (the Windows build); elsewhere the Boost.JSON library provides it.
#ifdef TC_BOOST_JSON_HEADER_ONLY
#include <boost/json/src.hpp>
#endif
