/*
 * Compiles a resource search expression into a nondeterministic automaton held in fixed arrays,
 * then runs it over a name one character at a time, tracking every live state at once. Parsing is
 * recursive descent: Alternatives, Sequence and Element each build a Fragment with one dangling
 * end, which the caller patches to whatever follows; groups recurse back into Alternatives.
 * Matches advances two swapping state lists and accepts only if the Match node is live after the
 * last character. A separate literal path splits an expression into plain names, but only after
 * the automaton has accepted it. Each public entry point builds a fresh Automaton, so nothing
 * carries over between calls.
 */
#include "visa/builtin/expression.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvor::visa {
namespace {

// Every character adds at most two nodes (an element, or a quantifier's split and exit, or an
// alternative's split and empty branch), plus the whole expression's exit and the final node.
constexpr size_t kMaxNodes = 2 * kMaxExpressionLength + 4;
// kNone marks an unpatched link or a failed Add; the static_assert keeps it above every real index
// (kMaxNodes is 2052), so it never names a node.
constexpr uint16_t kNone = 0xFFFF;
static_assert(kMaxNodes < kNone);

// Char, Any and Set consume one character; Split and Empty are followed without consuming; Match
// marks acceptance.
enum class Kind : uint8_t { Char, Any, Set, Split, Empty, Match };

struct Node {
    Kind kind;
    char c;         // Char: the character
    uint16_t at;    // Set: where its '[' is in the expression
    uint16_t out;   // the next node (the dangling end of a fragment until patched)
    uint16_t out1;  // Split: the other next node
};

// A piece of the automaton: enter at `start`; `end` is the node whose `out` leads on.
struct Fragment {
    uint16_t start, end;
};

// The casts keep negative chars away from tolower; case folding follows the current C locale.
bool SameLetter(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
}

// End (exclusive) of the set that starts with '[' at `i`, or npos when it is not closed.
// A ']' right after '[' or '[^' belongs to the set.
size_t SetEnd(std::string_view p, size_t i) {
    // Example: for "[]x]" at 0, the ']' at 1 is taken as a member, the ']' at 3 closes, and 4 is
    // returned. Sets have no escapes: the first later ']' closes.
    size_t j = i + 1;
    if (j < p.size() && p[j] == '^') ++j;
    if (j < p.size() && p[j] == ']') ++j;
    while (j < p.size() && p[j] != ']') ++j;
    return j < p.size() ? j + 1 : std::string_view::npos;
}

bool InSet(std::string_view p, size_t open, char c) {
    // Precondition: SetEnd accepted `open` during parsing, so close is the closing ']'.
    size_t close = SetEnd(p, open) - 1;
    size_t j = open + 1;
    bool negate = j < close && p[j] == '^';
    if (negate) ++j;
    bool found = false;
    for (; j < close; ++j) {
        // A '-' with a member on both sides forms a range; in "[a-]" the '-' has nothing after it
        // before close, so it is literal.
        if (j + 2 < close && p[j + 1] == '-') {
            // Both bounds and the character are lowered, so "[A-Z]" accepts 'q' and 'Q' alike.
            unsigned char lo = std::tolower(static_cast<unsigned char>(p[j]));
            unsigned char hi = std::tolower(static_cast<unsigned char>(p[j + 2]));
            unsigned char x = std::tolower(static_cast<unsigned char>(c));
            if (x >= lo && x <= hi) found = true;
            j += 2;
        } else if (SameLetter(p[j], c)) {
            found = true;
        }
    }
    return found != negate;
}

class Automaton {
public:
    // Builds the automaton; Valid() tells whether the expression was well formed.
    explicit Automaton(std::string_view expression) : p_(expression) {
        if (p_.empty() || p_.size() > kMaxExpressionLength) return;
        Fragment whole;
        // Alternatives stops at a ')' it cannot pair, so pos_ short of the end means a stray ')'
        // and the expression is rejected.
        if (!Alternatives(0, whole) || pos_ != p_.size()) return;
        uint16_t match = Add({Kind::Match, 0, 0, kNone, kNone});
        if (match == kNone) return;
        // Only the top-level end leads to Match, so acceptance needs a complete path through the
        // whole expression.
        nodes_[whole.end].out = match;
        start_ = whole.start;
        valid_ = true;
    }

    bool Valid() const { return valid_; }

    bool Matches(std::string_view name) {
        if (!valid_) return false;
        uint16_t *current = listA_, *next = listB_;
        size_t currentSize = 0;
        // Bumping generation_ invalidates all seen_ marks without clearing the array, so each node
        // enters a list at most once per step and a list never outgrows kMaxNodes.
        ++generation_;
        AddState(current, currentSize, start_);
        for (char c : name) {
            size_t nextSize = 0;
            ++generation_;
            for (size_t i = 0; i < currentSize; ++i) {
                const Node &n = nodes_[current[i]];
                bool takes = (n.kind == Kind::Char && SameLetter(n.c, c)) || n.kind == Kind::Any ||
                             (n.kind == Kind::Set && InSet(p_, n.at, c));
                if (takes) AddState(next, nextSize, n.out);
            }
            // With no live state, no later character can reach Match, so the scan ends early.
            if (nextSize == 0) return false;
            uint16_t *swap = current;
            current = next;
            next = swap;
            currentSize = nextSize;
        }
        // The whole name must be consumed: "a*" rejects "ab" because no state survives the 'b'.
        for (size_t i = 0; i < currentSize; ++i)
            if (nodes_[current[i]].kind == Kind::Match) return true;
        return false;
    }

private:
    uint16_t Add(Node node) {
        if (count_ >= kMaxNodes) return kNone;
        nodes_[count_] = node;
        return static_cast<uint16_t>(count_++);
    }

    uint16_t AddEmpty() { return Add({Kind::Empty, 0, 0, kNone, kNone}); }

    // alternatives := sequence ('|' sequence)*, up to a ')' or the end.
    bool Alternatives(int depth, Fragment &out) {
        // The top level is depth 0 and each '(' adds one, so 32 nested groups parse and the 33rd
        // fails.
        if (depth > kMaxExpressionNesting) return false;
        Fragment first;
        if (!Sequence(depth, first)) return false;
        if (pos_ >= p_.size() || p_[pos_] != '|') {
            out = first;
            return true;
        }
        // All branches end in one shared Empty exit so the fragment keeps a single dangling end.
        uint16_t exit = AddEmpty();
        if (exit == kNone) return false;
        nodes_[first.end].out = exit;
        uint16_t chain = first.start;  // the branches so far, joined by splits
        while (pos_ < p_.size() && p_[pos_] == '|') {
            ++pos_;
            Fragment branch;
            if (!Sequence(depth, branch)) return false;
            nodes_[branch.end].out = exit;
            // Each further branch wraps the chain so far: "a|b|c" starts at Split(Split(a, b), c).
            chain = Add({Kind::Split, 0, 0, chain, branch.start});
            if (chain == kNone) return false;
        }
        out = {chain, exit};
        return true;
    }

    // sequence := (element quantifier?)*
    bool Sequence(int depth, Fragment &out) {
        // The leading Empty node makes an element-free sequence, as in "a|" or "()", a valid
        // fragment that matches without consuming.
        uint16_t start = AddEmpty();
        if (start == kNone) return false;
        uint16_t end = start;
        while (pos_ < p_.size() && p_[pos_] != '|' && p_[pos_] != ')') {
            Fragment element;
            if (!Element(depth, element)) return false;
            if (pos_ < p_.size() && (p_[pos_] == '*' || p_[pos_] == '+')) {
                bool atLeastOnce = p_[pos_++] == '+';
                uint16_t exit = AddEmpty();
                if (exit == kNone) return false;
                uint16_t split = Add({Kind::Split, 0, 0, element.start, exit});
                if (split == kNone) return false;
                nodes_[element.end].out = split;
                // '*' enters at the split so the element may be skipped; '+' enters at the element
                // so it runs once before reaching the split.
                element = {atLeastOnce ? element.start : split, exit};
            }
            nodes_[end].out = element.start;
            end = element.end;
        }
        out = {start, end};
        return true;
    }

    bool Element(int depth, Fragment &out) {
        // Sequence only calls this with pos_ inside the text and not on '|' or ')'.
        char c = p_[pos_];
        uint16_t node = kNone;
        if (c == '(') {
            ++pos_;
            if (!Alternatives(depth + 1, out)) return false;
            if (pos_ >= p_.size() || p_[pos_] != ')') return false;
            ++pos_;
            return true;
        }
        if (c == '[') {
            size_t end = SetEnd(p_, pos_);
            if (end == std::string_view::npos) return false;
            // A Set keeps only the position of its '['; InSet re-reads the members from p_ on
            // every test, so the expression text must outlive the automaton.
            node = Add({Kind::Set, 0, static_cast<uint16_t>(pos_), kNone, kNone});
            pos_ = end;
        } else if (c == '?') {
            node = Add({Kind::Any, 0, 0, kNone, kNone});
            ++pos_;
        } else {
            if (c == '\\' && pos_ + 1 < p_.size()) c = p_[++pos_];  // a '\' at the end is itself
            node = Add({Kind::Char, c, 0, kNone, kNone});
            ++pos_;
        }
        if (node == kNone) return false;
        out = {node, node};
        return true;
    }

    // Adds `node` and every node reachable from it without taking a character.
    void AddState(uint16_t *list, size_t &size, uint16_t node) {
        // Each node is pushed at most once per generation, so stack_ never overflows.
        size_t top = 0;
        auto push = [&](uint16_t n) {
            if (n == kNone || seen_[n] == generation_) return;
            seen_[n] = generation_;
            stack_[top++] = n;
        };
        push(node);
        while (top > 0) {
            const Node &n = nodes_[stack_[--top]];
            if (n.kind == Kind::Split) {
                push(n.out);
                push(n.out1);
            } else if (n.kind == Kind::Empty) {
                push(n.out);
            } else {
                // The index is recovered from the node's address within nodes_.
                list[size++] = static_cast<uint16_t>(&n - nodes_);
            }
        }
    }

    std::string_view p_;
    size_t pos_ = 0;
    bool valid_ = false;
    uint16_t start_ = 0;
    size_t count_ = 0;
    uint32_t generation_ = 0;
    Node nodes_[kMaxNodes];
    // generation_ is bumped before any use, so zeroed marks never count as seen.
    uint32_t seen_[kMaxNodes] = {};
    uint16_t stack_[kMaxNodes];
    uint16_t listA_[kMaxNodes];
    uint16_t listB_[kMaxNodes];
};

// Literal expressions: alternatives split at the '|' outside groups; an alternative is a whole
// group (its alternatives in turn) or plain text.
bool LiteralAlternative(std::string_view part, int depth, LiteralNames &out);

// Where the group opened at `open` closes, npos when it does not.
size_t GroupClose(std::string_view text, size_t open) {
    // Precondition: text[open] is '('. Escaped characters are skipped, so "\)" never closes.
    int level = 0;
    for (size_t i = open; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '(') {
            ++level;
        } else if (text[i] == ')' && --level == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

bool LiteralAlternatives(std::string_view text, int depth, LiteralNames &out) {
    if (depth > kMaxExpressionNesting) return false;
    size_t start = 0;
    int level = 0;
    // Running to i == size treats the text after the last top-level '|' as the final alternative.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size()) {
            char c = text[i];
            if (c == '\\') {
                ++i;
                continue;
            }
            if (c == '(') ++level;
            if (c == ')' && --level < 0) return false;
            if (c != '|' || level > 0) continue;
        }
        // Example: "a|(b|c)" hands on "a" at i 1, then "(b|c)" at the end, which
        // LiteralAlternative unwraps into "b" and "c".
        if (level != 0 || !LiteralAlternative(text.substr(start, i - start), depth, out))
            return false;
        start = i + 1;
    }
    return true;
}

bool LiteralAlternative(std::string_view part, int depth, LiteralNames &out) {
    // A part is a group only when its '(' closes at its last character: "(a|b)" recurses, while
    // "(a)(b)" falls through and fails on its first '('.
    if (part.size() >= 2 && part.front() == '(' && GroupClose(part, 0) == part.size() - 1)
        return LiteralAlternatives(part.substr(1, part.size() - 2), depth + 1, out);
    char name[kMaxLiteralName + 1];
    size_t length = 0;
    for (size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '\\' && i + 1 < part.size())
            c = part[++i];
        else if (c == '?' || c == '*' || c == '+' || c == '[' || c == ']' || c == '(' ||
                 c == ')' || c == '|')
            return false;
        if (length >= kMaxLiteralName) return false;
        name[length++] = c;
    }
    // Empty alternatives and a 33rd name both fail, so "a||b" is treated as a pattern.
    if (length == 0 || out.count >= kMaxLiteralNames) return false;
    std::memcpy(out.names[out.count], name, length);
    out.names[out.count][length] = '\0';
    ++out.count;
    return true;
}

}  // namespace

bool ExpandLiteral(std::string_view expression, LiteralNames &out) {
    out.count = 0;
    // The automaton check applies the length, nesting and bracket rules to literals too; count is
    // reset on failure so names gathered before the failing part are not reported.
    if (!ExpressionIsValid(expression) || !LiteralAlternatives(expression, 0, out)) {
        out.count = 0;
        return false;
    }
    return true;
}

// The automaton's arrays sit inside the object, so each call puts all of them on the caller's
// stack.
bool ExpressionIsValid(std::string_view expression) { return Automaton(expression).Valid(); }

bool ExpressionMatches(std::string_view expression, std::string_view name) {
    return Automaton(expression).Matches(name);
}

}  // namespace kelvor::visa
