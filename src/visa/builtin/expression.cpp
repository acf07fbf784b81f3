#include "visa/builtin/expression.h"

#include <cctype>
#include <cstddef>

namespace kelvor::visa {
namespace {

// A non-owning reference to a callable `bool(size_t)`: continuations live on the stack.
class Continuation {
public:
    template <typename F>
    Continuation(const F &f)  // NOLINT: implicit on purpose
        : object_(&f), call_([](const void *o, size_t t) { return (*static_cast<const F *>(o))(t); }) {}
    bool operator()(size_t t) const { return call_(object_, t); }

private:
    const void *object_;
    bool (*call_)(const void *, size_t);
};

class Matcher {
public:
    Matcher(std::string_view pattern, std::string_view text) : p_(pattern), t_(text) {}

    bool Run() {
        return Alternatives(0, p_.size(), 0, [&](size_t t) { return t == t_.size(); });
    }

private:
    static constexpr long kStepBudget = 200000;  // bounds pathological expressions

    // End of the element that starts at `i` (exclusive).
    size_t ElementEnd(size_t i, size_t end) const {
        if (p_[i] == '\\') return i + 2 <= end ? i + 2 : end;
        if (p_[i] == '[') {
            size_t j = i + 1;
            if (j < end && p_[j] == '^') ++j;
            if (j < end && p_[j] == ']') ++j;  // a leading ']' is literal
            while (j < end && p_[j] != ']') ++j;
            return j < end ? j + 1 : end;
        }
        if (p_[i] == '(') {
            int depth = 0;
            for (size_t j = i; j < end; ++j) {
                if (p_[j] == '\\') {
                    ++j;
                    continue;
                }
                if (p_[j] == '(') ++depth;
                if (p_[j] == ')' && --depth == 0) return j + 1;
            }
            return end;
        }
        return i + 1;
    }

    static bool SameLetter(char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    }

    bool InSet(size_t open, size_t close, char c) const {
        size_t j = open + 1;
        bool negate = j < close && p_[j] == '^';
        if (negate) ++j;
        bool found = false;
        size_t first = j;
        for (; j < close; ++j) {
            if (p_[j] == ']' && j != first) break;
            if (j + 2 < close && p_[j + 1] == '-' && p_[j + 2] != ']') {
                unsigned char lo = std::tolower(static_cast<unsigned char>(p_[j]));
                unsigned char hi = std::tolower(static_cast<unsigned char>(p_[j + 2]));
                unsigned char x = std::tolower(static_cast<unsigned char>(c));
                if (x >= lo && x <= hi) found = true;
                j += 2;
            } else if (SameLetter(p_[j], c)) {
                found = true;
            }
        }
        return found != negate;
    }

    // Splits [begin, end) at top-level '|' and tries each alternative.
    bool Alternatives(size_t begin, size_t end, size_t t, Continuation k) {
        size_t start = begin;
        int depth = 0;
        for (size_t i = begin; i <= end; ++i) {
            if (i < end && p_[i] == '\\') {
                ++i;
                continue;
            }
            if (i < end && p_[i] == '[') {
                i = ElementEnd(i, end) - 1;
                continue;
            }
            if (i < end && p_[i] == '(') ++depth;
            if (i < end && p_[i] == ')') --depth;
            if (i == end || (p_[i] == '|' && depth == 0)) {
                if (Sequence(start, i, t, k)) return true;
                start = i + 1;
            }
        }
        return false;
    }

    bool Element(size_t i, size_t elementEnd, size_t t, Continuation k) {
        if (++steps_ > kStepBudget) return false;
        char c = p_[i];
        if (c == '(') return Alternatives(i + 1, elementEnd - 1, t, k);
        if (t >= t_.size()) return false;
        if (c == '?') return k(t + 1);
        if (c == '[') return InSet(i, elementEnd - 1, t_[t]) && k(t + 1);
        if (c == '\\' && i + 1 < elementEnd) c = p_[i + 1];
        return SameLetter(c, t_[t]) && k(t + 1);
    }

    bool Sequence(size_t i, size_t end, size_t t, Continuation k) {
        if (++steps_ > kStepBudget) return false;
        if (i >= end) return k(t);
        size_t elementEnd = ElementEnd(i, end);
        char quantifier = elementEnd < end ? p_[elementEnd] : '\0';
        if (quantifier != '*' && quantifier != '+')
            return Element(i, elementEnd, t, [&](size_t t2) { return Sequence(elementEnd, end, t2, k); });
        size_t next = elementEnd + 1;
        struct Repeat {
            Matcher &m;
            size_t i, elementEnd, next, end;
            Continuation k;
            bool operator()(size_t t) const {
                if (m.Sequence(next, end, t, k)) return true;
                return m.Element(i, elementEnd, t, [&](size_t t2) { return t2 != t && (*this)(t2); });
            }
        } repeat{*this, i, elementEnd, next, end, k};
        if (quantifier == '*') return repeat(t);
        return Element(i, elementEnd, t, [&](size_t t2) { return repeat(t2); });
    }

    std::string_view p_, t_;
    long steps_ = 0;
};

}  // namespace

bool ExpressionIsValid(std::string_view e) {
    int depth = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i] == '\\') {
            ++i;
            continue;
        }
        if (e[i] == '[') {
            size_t j = e.find(']', i + 2);
            if (j == std::string_view::npos) return false;
            i = j;
            continue;
        }
        if (e[i] == '(') ++depth;
        if (e[i] == ')' && --depth < 0) return false;
    }
    return depth == 0 && !e.empty();
}

bool ExpressionMatches(std::string_view expression, std::string_view name) {
    if (!ExpressionIsValid(expression)) return false;
    return Matcher(expression, name).Run();
}

}  // namespace kelvor::visa
