/*
 * Throws the Error behind the header's fail_ shortcuts.
 */
#include "kalvo_tour/support/errors.hpp"

namespace kalvo_tour {

void fail(ErrorKind kind, const std::string& message) { throw Error(kind, message); }

}  // namespace kalvo_tour
