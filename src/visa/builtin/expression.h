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

// An expression without wildcards or character sets (no '?', '*', '+', '[', ']') names resources
// literally: one name, or alternatives of names ("a|b"), each of which may be a group of
// alternatives itself ("(a|(b|c))"); '\' takes the next character as it stands. A group joined
// to other text ("TCPIP0::(a|b)::INSTR") or an empty alternative makes it a pattern.
inline constexpr int kMaxLiteralNames = 32;
inline constexpr size_t kMaxLiteralName = 255;
struct LiteralNames {
    int count = 0;
    char names[kMaxLiteralNames][kMaxLiteralName + 1] = {};
};
// True, with the names in the order written, when `expression` is well formed and literal with
// at most kMaxLiteralNames names of at most kMaxLiteralName characters; false for a pattern.
bool ExpandLiteral(std::string_view expression, LiteralNames &out);

}  // namespace kelvor::visa
