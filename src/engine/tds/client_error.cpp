/*
 * Builds an error's display text by wrapping its detail in the fixed opening and closing of its
 * kind, taken from a table kept in Kind's order.
 */
#include "engine/tds/client_error.h"

#include <array>

namespace engine::tds {

std::string ClientError::text() const {
  struct Form {
    const char* before;
    const char* after;
  };
  // In the order of Kind.
  static constexpr std::array<Form, 10> FORMS = {{
      {"An error occured during the attempt of performing I/O: ", ""},
      {"Protocol error: ", ""},
      {"Encoding error: ", ""},
      {"UTF-8 error", ""},
      {"UTF-16 error", ""},
      {"Error parsing an integer: ", ""},
      {"Token error: ", ""},
      {"Error forming TLS connection: ", ""},
      {"Server requested a connection to an alternative address: `", "`"},
      {"", ""},  // the authenticator's text is whole
  }};
  // at() bounds-checks, so a kind past the ten entries throws std::out_of_range; e.g. Routing with
  // detail h:1 gives text ending in "`h:1`".
  const Form& form = FORMS.at(static_cast<std::size_t>(kind));
  return form.before + detail + form.after;
}

}  // namespace engine::tds
