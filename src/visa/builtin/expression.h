// VISA resource search expressions: '?' any one character, '*' / '+' zero / one or more of the
// element before, '[...]' and '[^...]' character sets, '(a|b)' groups and alternatives, '\'
// escapes. Matching is case-insensitive and covers the whole name.
#pragma once

#include <string_view>

namespace kelvor::visa {

bool ExpressionMatches(std::string_view expression, std::string_view name);

// False when the expression is not well formed (unbalanced brackets or parentheses).
bool ExpressionIsValid(std::string_view expression);

}  // namespace kelvor::visa
