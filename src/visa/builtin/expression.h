// VISA resource search expressions: '?' any one character, '*' / '+' zero / one or more of the
// element before, '[...]' and '[^...]' character sets, '(a|b)' groups and alternatives, '\'
// escapes. Matching is case-insensitive and covers the whole name.
//
// Expressions come from callers, so their cost is bounded whatever they hold: an expression is
// turned into a small automaton in fixed storage and run over the name once, character by
// character (no backtracking, no recursion while matching): the work grows with the lengths of
// the expression and the name multiplied, never exponentially. Parsing recurses once per group,
// so nesting is limited. An expression longer than kMaxExpressionLength characters, or with
// groups nested deeper than kMaxExpressionNesting, is not well formed (the built-in VISA refuses
// it with VI_ERROR_INV_EXPR before it lists anything).
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvor::visa {

inline constexpr size_t kMaxExpressionLength = 1024;
inline constexpr int kMaxExpressionNesting = 32;  // "((a))" nests 2 deep

bool ExpressionMatches(std::string_view expression, std::string_view name);

// False when the expression is not well formed: empty, unbalanced brackets or parentheses,
// longer than kMaxExpressionLength, or nested deeper than kMaxExpressionNesting.
bool ExpressionIsValid(std::string_view expression);

}  // namespace kelvor::visa
