// Recursive-descent compiler, constant folder, evaluator and printer for the
// arithmetic expressions of tinyexpr.h.

#include "tinyexpr.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace {

// Largest value of the unsigned 32-bit arithmetic that fac, ncr and npr model;
// their work is done on doubles, which hold every such product exactly.
constexpr double U32_LIMIT = 4294967295.0;

// Below this magnitude a condition counts as false.
constexpr double IF_EPSILON = 0.0001;

// The parser tells infix operators apart by the addresses of these functions (see isInfix), so
// every operator needs a function of its own.
double fnAdd(double a, double b) { return a + b; }
double fnSub(double a, double b) { return a - b; }
double fnMul(double a, double b) { return a * b; }
// A zero divisor is not caught: with IEEE doubles 1/0 gives infinity and 0/0 gives NaN, and either
// flows on through the tree.
double fnDivide(double a, double b) { return a / b; }
double fnFmod(double a, double b) { return std::fmod(a, b); }
double fnPow(double a, double b) { return std::pow(a, b); }
double fnNegate(double a) { return -a; }
// Both operands have been evaluated by the time this runs, so "1,2" yields 2 and the left side
// matters only for closures or functions with side effects.
double fnComma(double, double b) { return b; }

double fnAbs(double a) { return std::fabs(a); }
double fnAcos(double a) { return std::acos(a); }
double fnAsin(double a) { return std::asin(a); }
double fnAtan(double a) { return std::atan(a); }
double fnAtan2(double y, double x) { return std::atan2(y, x); }
double fnCeil(double a) { return std::ceil(a); }
double fnCos(double a) { return std::cos(a); }
double fnCosh(double a) { return std::cosh(a); }
double fnE() { return 2.718281828459045; }
double fnExp(double a) { return std::exp(a); }
double fnFloor(double a) { return std::floor(a); }
double fnLn(double a) { return std::log(a); }
double fnLog10(double a) { return std::log10(a); }
double fnPi() { return 3.141592653589793; }
double fnSin(double a) { return std::sin(a); }
double fnSinh(double a) { return std::sinh(a); }
double fnSqrt(double a) { return std::sqrt(a); }
double fnTan(double a) { return std::tan(a); }
double fnTanh(double a) { return std::tanh(a); }

// te_eval evaluates all three arguments before the call, so the branch not chosen still runs. A
// NaN condition fails the comparison and picks whenTrue.
double fnIf(double condition, double whenTrue, double whenFalse) {
    return std::fabs(condition) < IF_EPSILON ? whenFalse : whenTrue;
}

// Channel values are truncated, not rounded or clamped; doing it in floating
// point keeps NaN and huge values defined (an integer cast of them is not).
double fnRgb(double r, double g, double b) {
    // Since nothing is clamped, a channel above 255 carries into the next one: rgb(0,256,0) and
    // rgb(1,0,0) both give 65536.
    return std::trunc(r) * 65536 + std::trunc(g) * 256 + std::trunc(b);
}

// Takes hue, saturation and value as fractions of 1 and packs the colour as fnRgb does. For h=0.5,
// s=1, v=1: H is 3, so i=3 and f=0, which gives P=0, Q=255, V=255 and the result 65535.
double fnHsv(double h, double s, double v) {
    double V = std::trunc(v * 255);
    if (s == 0) {
        // Grey: 65793 is 65536 + 256 + 1, so one multiplication puts V in all three channels. With
        // v=0.5, V is 127 and the result 8355711.
        return V * 65793;
    }
    double H = h * 6;
    // The whole part picks one of six hue sectors; the fraction f is the position inside it and
    // drives the falling channel Q and the rising channel T.
    double i = std::floor(H);
    double f = H - i;
    double P = std::trunc((1 - s) * v * 255);
    double Q = std::trunc((1 - s * f) * v * 255);
    double T = std::trunc((1 - (1 - f) * s) * v * 255);
    double r, g, b;
    if (i == 0) {
        r = V, g = T, b = P;
    } else if (i == 1) {
        r = Q, g = V, b = P;
    } else if (i == 2) {
        r = P, g = V, b = T;
    } else if (i == 3) {
        r = P, g = Q, b = V;
    } else if (i == 4) {
        r = T, g = P, b = V;
    } else {
        r = V, g = P, b = Q;
    }
    return r * 65536 + g * 256 + b;
}

// Drops the fraction first, so fac(3.7) is 6. NaN and negative input give NaN, and a result beyond
// 32 bits gives infinity.
double fnFac(double a) {
    if (std::isnan(a) || a < 0) {
        return NAN;
    }
    if (a > U32_LIMIT) {
        return INFINITY;
    }
    double n = std::trunc(a);
    double result = 1;
    for (double i = 2; i <= n; ++i) {
        result *= i;
        // This also bounds the loop: 12! is 479001600 and still fits, 13! is 6227020800 and does
        // not, so no input gets past i = 13.
        if (result > U32_LIMIT) {
            return INFINITY;
        }
    }
    return result;
}

// Binomial coefficient of the truncated arguments. The range checks come before truncation, so
// ncr(2.5, 2.7) is NaN although both would truncate to 2.
double fnNcr(double n, double r) {
    if (std::isnan(n) || std::isnan(r) || n < 0 || r < 0 || n < r) {
        return NAN;
    }
    if (n > U32_LIMIT || r > U32_LIMIT) {
        return INFINITY;
    }
    double N = std::trunc(n);
    double R = std::trunc(r);
    // Choosing R or N - R items gives the same count, so the smaller is used to shorten the loop.
    // For ncr(5,3) R becomes 2, and the steps are 1*4/1 = 4, then 4*5/2 = 10.
    if (R > std::floor(N / 2)) {
        R = N - R;
    }
    double result = 1;
    // Each step's product is i times a binomial coefficient, so the division
    // is exact; the loop ends within a few dozen steps by overflowing or by R.
    for (double i = 1; i <= R; ++i) {
        double product = result * (N - R + i);
        // The limit applies to the product before the division, as it would in 32-bit arithmetic.
        // So a coefficient that would itself fit can still come out as infinity, as ncr(34,17)
        // does.
        if (product > U32_LIMIT) {
            return INFINITY;
        }
        result = std::floor(product / i);
    }
    return result;
}

// npr(5,2) is 10 * 2 = 20. An infinite factor makes the product infinite, and a NaN from fnNcr
// carries through.
double fnNpr(double n, double r) { return fnNcr(n, r) * fnFac(r); }

// Erases the signature so that functions of every arity fit one table column. The type code stored
// beside the address is then the only record of how to call it.
template <typename F>
const void* address(F* function) {
    return reinterpret_cast<const void*>(function);
}

// The pure flag lets optimize call the function once at compile time and keep the result, so it
// belongs only on functions whose result depends on nothing but their arguments.
constexpr int PURE_FUNCTION1 = TE_FUNCTION1 | TE_FLAG_PURE;
constexpr int PURE_FUNCTION2 = TE_FUNCTION2 | TE_FLAG_PURE;

// Sorted by name for the binary search in findBuiltin.
const std::array<te_variable, 27>& builtins() {
    // Built on the first call and shared afterwards. A new row must go in at its sorted place, or
    // the search may miss it and others, and the array size must grow with it.
    static const std::array<te_variable, 27> table = { {
        { "abs", address(fnAbs), PURE_FUNCTION1, nullptr },
        { "acos", address(fnAcos), PURE_FUNCTION1, nullptr },
        { "asin", address(fnAsin), PURE_FUNCTION1, nullptr },
        { "atan", address(fnAtan), PURE_FUNCTION1, nullptr },
        { "atan2", address(fnAtan2), PURE_FUNCTION2, nullptr },
        { "ceil", address(fnCeil), PURE_FUNCTION1, nullptr },
        { "cos", address(fnCos), PURE_FUNCTION1, nullptr },
        { "cosh", address(fnCosh), PURE_FUNCTION1, nullptr },
        { "e", address(fnE), TE_FUNCTION0 | TE_FLAG_PURE, nullptr },
        { "exp", address(fnExp), PURE_FUNCTION1, nullptr },
        { "fac", address(fnFac), PURE_FUNCTION1, nullptr },
        { "floor", address(fnFloor), PURE_FUNCTION1, nullptr },
        { "hsv", address(fnHsv), TE_FUNCTION3 | TE_FLAG_PURE, nullptr },
        { "if", address(fnIf), TE_FUNCTION3 | TE_FLAG_PURE, nullptr },
        { "ln", address(fnLn), PURE_FUNCTION1, nullptr },
        { "log", address(fnLog10), PURE_FUNCTION1, nullptr },
        { "log10", address(fnLog10), PURE_FUNCTION1, nullptr },
        { "ncr", address(fnNcr), PURE_FUNCTION2, nullptr },
        { "npr", address(fnNpr), PURE_FUNCTION2, nullptr },
        { "pi", address(fnPi), TE_FUNCTION0 | TE_FLAG_PURE, nullptr },
        { "pow", address(fnPow), PURE_FUNCTION2, nullptr },
        { "rgb", address(fnRgb), TE_FUNCTION3 | TE_FLAG_PURE, nullptr },
        { "sin", address(fnSin), PURE_FUNCTION1, nullptr },
        { "sinh", address(fnSinh), PURE_FUNCTION1, nullptr },
        { "sqrt", address(fnSqrt), PURE_FUNCTION1, nullptr },
        { "tan", address(fnTan), PURE_FUNCTION1, nullptr },
        { "tanh", address(fnTanh), PURE_FUNCTION1, nullptr },
    } };
    return table;
}

// The pure flag is stripped before types are compared, so flagged and unflagged codes of the same
// kind match.
int baseType(int type) { return type & ~TE_FLAG_PURE; }
bool isFunction(int type) { return baseType(type) >= TE_FUNCTION0 && baseType(type) <= TE_FUNCTION7; }
bool isClosure(int type) { return baseType(type) >= TE_CLOSURE0 && baseType(type) <= TE_CLOSURE7; }
// The low three bits of a function or closure code are its argument count. Constants and variables
// give 0, so loops over the parameters pass them by.
int arity(int type) { return isFunction(type) || isClosure(type) ? baseType(type) & 7 : 0; }

// Calls a function of N double arguments through its untyped address.
using Caller = double (*)(const void* function, void* context, const double* args);
template <typename Indices>
struct Call;
template <size_t... I>
struct Call<std::index_sequence<I...>> {
    static double function(const void* f, void*, const double* args) {
        // The cast must restore the function's real signature, as calling through any other is
        // undefined. A row in the caller's table must therefore carry the type code that matches
        // its function.
        auto typed = reinterpret_cast<double (*)(decltype((void)I, 0.0)...)>(const_cast<void*>(f));
        return typed(args[I]...);
    }
    // Closures differ only in taking their context pointer ahead of the numeric arguments.
    static double closure(const void* f, void* context, const double* args) {
        auto typed = reinterpret_cast<double (*)(void*, decltype((void)I, 0.0)...)>(const_cast<void*>(f));
        return typed(context, args[I]...);
    }
};
// Entry N of the resulting array calls functions of N arguments, so te_eval can index it directly
// by arity.
template <size_t... N>
constexpr std::array<Caller, sizeof...(N)> functionCallers(std::index_sequence<N...>) {
    return { &Call<std::make_index_sequence<N>>::function... };
}
template <size_t... N>
constexpr std::array<Caller, sizeof...(N)> closureCallers(std::index_sequence<N...>) {
    return { &Call<std::make_index_sequence<N>>::closure... };
}
// Eight entries cover arities 0 to 7, which is all that the three bits read by arity can express.
constexpr auto FUNCTION_CALLERS = functionCallers(std::make_index_sequence<8>());
constexpr auto CLOSURE_CALLERS = closureCallers(std::make_index_sequence<8>());

// Token kinds beside the function and closure type codes, which stand for
// themselves.
enum Token {
    // These values share State::type with the function and closure codes, so they must stay clear
    // of those codes, with or without the pure flag.
    TOK_NULL = 64,
    TOK_ERROR,
    TOK_END,
    TOK_SEP,
    TOK_OPEN,
    TOK_CLOSE,
    TOK_NUMBER,
    TOK_VARIABLE,
    TOK_INFIX
};

struct State {
    const char* start;
    // Points just past the current token: the parser looks one token ahead and never steps back.
    const char* next;
    int type;
    // Which member is valid depends on type: value for a number, bound for a variable, function
    // for an operator, function or closure.
    union {
        double value;
        const double* bound;
        const void* function;
    };
    void* context;
    const te_variable* lookup;
    int lookupLength;
    // Constructs (parentheses, function arguments) open around the read position.
    int nesting;
};

// A parsed subtree and the number of levels below its root.
struct Parsed {
    te_node* node;
    // A leaf has 0 levels; makeNode derives the rest from the children and enforces the limit.
    int levels;
};

// Capitals are not name characters, so a name containing one cannot be matched, even if the
// caller's table has it.
bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

const te_variable* findBuiltin(std::string_view name) {
    const auto& table = builtins();
    auto found = std::lower_bound(table.begin(), table.end(), name,
                                  [](const te_variable& row, std::string_view key) { return row.name < key; });
    // lower_bound yields the first row not below the name, which for an unknown name is merely its
    // neighbour, so equality has to be checked.
    return found != table.end() && found->name == name ? &*found : nullptr;
}

// The caller's rows come first and can hide a built-in of the same name; among duplicates the
// first row wins. Rows without a name are skipped.
const te_variable* findVariable(const State* s, std::string_view name) {
    for (int i = 0; i < s->lookupLength; ++i) {
        if (s->lookup[i].name && s->lookup[i].name == name) {
            return &s->lookup[i];
        }
    }
    return findBuiltin(name);
}

// Takes the longest run of name characters before looking it up, so "sinx" is one unknown name and
// not sin applied to x.
void readName(State* s) {
    const char* begin = s->next;
    while (isNameChar(*s->next)) {
        ++s->next;
    }
    const te_variable* var = findVariable(s, std::string_view(begin, s->next - begin));
    // A caller's row with an unknown type or no address cannot be used.
    if (!var || !var->address) {
        s->type = TOK_ERROR;
    } else if (baseType(var->type) == TE_VARIABLE) {
        s->type = TOK_VARIABLE;
        // Keeps the address and not the value, so the caller's variable must outlive the compiled
        // tree.
        s->bound = static_cast<const double*>(var->address);
    } else if (isFunction(var->type) || isClosure(var->type)) {
        s->type = var->type;
        s->function = var->address;
        s->context = var->context;
    } else {
        s->type = TOK_ERROR;
    }
}

void readOperator(State* s) {
    // Steps past the character before judging it, so an unknown one is counted in the reported
    // error position.
    char c = *s->next++;
    s->type = TOK_INFIX;
    switch (c) {
    case '+': s->function = address(fnAdd); break;
    case '-': s->function = address(fnSub); break;
    case '*': s->function = address(fnMul); break;
    case '/': s->function = address(fnDivide); break;
    case '^': s->function = address(fnPow); break;
    case '%': s->function = address(fnFmod); break;
    case '(': s->type = TOK_OPEN; break;
    case ')': s->type = TOK_CLOSE; break;
    case ',': s->type = TOK_SEP; break;
    // Blanks become TOK_NULL, which makes next_token loop on to the next real token.
    case ' ':
    case '\t':
    case '\n':
    case '\r': s->type = TOK_NULL; break;
    default: s->type = TOK_ERROR; break;
    }
}

// Reads the next token. Once parsing has failed it stays failed, so the error
// position is where the first failure was found.
void next_token(State* s) {
    if (s->type == TOK_ERROR) {
        return;
    }
    do {
        char c = *s->next;
        if (!c) {
            // The position is not advanced at the terminator, so asking again keeps giving TOK_END
            // without reading past the string.
            s->type = TOK_END;
        } else if ((c >= '0' && c <= '9') || c == '.') {
            char* end = nullptr;
            // strtod sets the number syntax: exponents such as 1e3 and hexadecimal such as 0x10
            // are accepted, and the decimal point follows the C locale. A sign never reaches it,
            // since c is a digit or a dot.
            s->value = std::strtod(s->next, &end);
            if (end == s->next) {
                // A lone "." is no number.
                ++s->next;
                s->type = TOK_ERROR;
            } else {
                s->next = end;
                s->type = TOK_NUMBER;
            }
        } else if (c >= 'a' && c <= 'z') {
            readName(s);
        } else {
            readOperator(s);
        }
    } while (s->type == TOK_NULL);
}

// A node over already parsed arguments. A tree taller than TE_MAX_DEPTH
// fails the parse, since everything that walks it recurses per level.
Parsed makeNode(State* s, int type, const void* function, const Parsed* args, int count, void* context) {
    // A closure gets one more slot, after its arguments, for the context pointer; te_eval reads it
    // back from there.
    int slots = count + (isClosure(type) ? 1 : 0);
    auto* n = static_cast<te_node*>(std::calloc(1, sizeof(te_node) + sizeof(void*) * slots));
    int levels = 0;
    for (int i = 0; i < count; ++i) {
        levels = std::max(levels, args[i].levels + 1);
    }
    if (!n) {
        for (int i = 0; i < count; ++i) {
            te_free(args[i].node);
        }
        s->type = TOK_ERROR;
        return { nullptr, 0 };
    }
    n->type = type;
    n->function = function;
    for (int i = 0; i < count; ++i) {
        n->parameters[i] = args[i].node;
    }
    if (isClosure(type)) {
        n->parameters[count] = context;
    }
    // Long chains need this check as well as the nesting count: "1+1+1..." opens no parentheses
    // but adds a level per operator. The node is still returned so that te_compile can free the
    // whole tree.
    if (levels > TE_MAX_DEPTH) {
        s->type = TOK_ERROR;
    }
    return { n, levels };
}

Parsed constant(State* s, double value) {
    Parsed p = makeNode(s, TE_CONSTANT, nullptr, nullptr, 0, nullptr);
    if (p.node) {
        p.node->value = value;
    }
    return p;
}

// Anything unexpected stands in the tree as NaN and ends the parse.
Parsed failed(State* s) {
    s->type = TOK_ERROR;
    return constant(s, NAN);
}

// Bounds the parser's own recursion, which a run of "(" would deepen before any node exists. Only
// a call that returned true is paired with a decrement of nesting.
bool enter(State* s) {
    if (s->nesting >= TE_MAX_DEPTH) {
        s->type = TOK_ERROR;
        return false;
    }
    ++s->nesting;
    return true;
}

Parsed list(State* s);
Parsed expr(State* s);
Parsed power(State* s);

Parsed call(State* s) {
    // The token's fields are copied because the next next_token call overwrites them.
    int type = s->type;
    const void* function = s->function;
    void* context = s->context;
    int n = arity(type);
    if (n > 0 && !enter(s)) {
        return failed(s);
    }
    // Zeroed so that arguments never parsed are null nodes, which te_free accepts when the partial
    // tree is dropped.
    Parsed args[7] = {};
    next_token(s);
    if (n == 0) {
        // An empty pair of parentheses may follow.
        if (s->type == TOK_OPEN) {
            next_token(s);
            if (s->type != TOK_CLOSE) {
                s->type = TOK_ERROR;
            } else {
                next_token(s);
            }
        }
    } else if (n == 1) {
        // One-argument functions need no parentheses and bind tighter than any infix operator:
        // "sqrt 4+5" is 7, and "sin 2^3" is the cube of sin 2. With parentheses, base reads the
        // group.
        args[0] = power(s);
    } else if (s->type != TOK_OPEN) {
        s->type = TOK_ERROR;
    } else {
        int i = 0;
        // Each pass first skips the "(" or "," before the argument. For "atan2(1,2)" the loop
        // breaks at ")" with i = 1 = n - 1. Too few arguments break earlier, and too many leave a
        // comma as the current token; both fail the check below.
        for (; i < n; ++i) {
            next_token(s);
            args[i] = expr(s);
            if (s->type != TOK_SEP) {
                break;
            }
        }
        if (s->type != TOK_CLOSE || i != n - 1) {
            s->type = TOK_ERROR;
        } else {
            next_token(s);
        }
    }
    if (n > 0) {
        --s->nesting;
    }
    // Built even after an error, so that the arguments already parsed have an owner.
    return makeNode(s, type, function, args, n, context);
}

Parsed base(State* s) {
    if (s->type == TOK_NUMBER) {
        Parsed p = constant(s, s->value);
        next_token(s);
        return p;
    }
    if (s->type == TOK_VARIABLE) {
        Parsed p = makeNode(s, TE_VARIABLE, nullptr, nullptr, 0, nullptr);
        if (p.node) {
            p.node->bound = s->bound;
        }
        next_token(s);
        return p;
    }
    if (isFunction(s->type) || isClosure(s->type)) {
        return call(s);
    }
    if (s->type == TOK_OPEN) {
        if (!enter(s)) {
            return failed(s);
        }
        next_token(s);
        // A parenthesised group takes a whole comma list, so "(1,2)*3" is 6.
        Parsed p = list(s);
        --s->nesting;
        if (s->type != TOK_CLOSE) {
            s->type = TOK_ERROR;
        } else {
            next_token(s);
        }
        return p;
    }
    return failed(s);
}

// The token type is tested first because function shares its storage with value and bound.
bool isInfix(const State* s, const void* function) { return s->type == TOK_INFIX && s->function == function; }

// Signs are read in a loop, so any number of them costs no stack.
Parsed power(State* s) {
    bool negative = false;
    while (isInfix(s, address(fnAdd)) || isInfix(s, address(fnSub))) {
        if (s->function == address(fnSub)) {
            negative = !negative;
        }
        next_token(s);
    }
    Parsed p = base(s);
    if (negative) {
        // The sign wraps only the base, so it binds tighter than "^": "-2^2" is 4. An even number
        // of minus signs cancels and adds no node.
        p = makeNode(s, PURE_FUNCTION1, address(fnNegate), &p, 1, nullptr);
    }
    return p;
}

// operand (operator operand)*, grouped left to right.
template <size_t N>
Parsed infixChain(State* s, Parsed (*operand)(State*), const std::array<const void*, N>& operators) {
    // Precedence comes from the operand parser passed in, which handles the tighter operators.
    // "8-3-2" becomes (8-3)-2 = 3. After an error no operator matches, so the loop ends.
    Parsed left = operand(s);
    for (;;) {
        auto op = std::find_if(operators.begin(), operators.end(), [s](const void* f) { return isInfix(s, f); });
        if (op == operators.end()) {
            return left;
        }
        next_token(s);
        Parsed both[2] = { left, operand(s) };
        left = makeNode(s, PURE_FUNCTION2, *op, both, 2, nullptr);
    }
}

// Powers group to the left like the other operators: "2^3^2" is (2^3)^2 = 64.
Parsed factor(State* s) {
    static const std::array<const void*, 1> operators = { address(fnPow) };
    return infixChain(s, power, operators);
}

Parsed term(State* s) {
    static const std::array<const void*, 3> operators = { address(fnMul), address(fnDivide), address(fnFmod) };
    return infixChain(s, factor, operators);
}

Parsed expr(State* s) {
    static const std::array<const void*, 2> operators = { address(fnAdd), address(fnSub) };
    return infixChain(s, term, operators);
}

// The loosest level, used for the whole expression and inside plain parentheses. Arguments of
// multi-argument functions go through expr instead, so their commas separate arguments.
Parsed list(State* s) {
    Parsed left = expr(s);
    while (s->type == TOK_SEP) {
        next_token(s);
        Parsed both[2] = { left, expr(s) };
        left = makeNode(s, PURE_FUNCTION2, address(fnComma), both, 2, nullptr);
    }
    return left;
}

// Folds every pure node whose arguments are constant once folded themselves.
void optimize(te_node* n) {
    if (!isFunction(n->type) && !isClosure(n->type)) {
        return;
    }
    bool allConstant = true;
    for (int i = 0; i < arity(n->type); ++i) {
        auto* arg = static_cast<te_node*>(n->parameters[i]);
        optimize(arg);
        allConstant = allConstant && arg->type == TE_CONSTANT;
    }
    if (allConstant && (n->type & TE_FLAG_PURE)) {
        double value = te_eval(n);
        // Must follow the evaluation, which reads the arguments, and precede the type change,
        // since the number of children to free is taken from the type.
        te_free_parameters(n);
        n->type = TE_CONSTANT;
        n->value = value;
    }
}

// Prints one line per node, indented a space per level. A closure's context is left out, as count
// covers only the arguments.
void pn(const te_node* n, int depth) {
    std::printf("%*s", depth, "");
    if (n->type == TE_CONSTANT) {
        std::printf("%f\n", n->value);
    } else if (baseType(n->type) == TE_VARIABLE) {
        std::printf("bound %p\n", static_cast<const void*>(n->bound));
    } else {
        int count = arity(n->type);
        std::printf("f%d", count);
        for (int i = 0; i < count; ++i) {
            std::printf(" %p", n->parameters[i]);
        }
        std::printf("\n");
        for (int i = 0; i < count; ++i) {
            pn(static_cast<const te_node*>(n->parameters[i]), depth + 1);
        }
    }
}

} // namespace

// On success the caller owns the tree and releases it with te_free. On failure null is returned,
// and error, if given, receives the number of characters read, at least 1 because 0 means success;
// an empty expression therefore reports 1.
te_node* te_compile(const char* expression, const te_variable* variables, int var_count, int* error) {
    if (!expression) {
        if (error) {
            *error = 1;
        }
        return nullptr;
    }
    State s{};
    s.start = s.next = expression;
    // Any type but TOK_ERROR will do here, since next_token refuses to advance after an error.
    s.type = TOK_NULL;
    s.lookup = variables;
    s.lookupLength = variables ? std::max(var_count, 0) : 0;
    next_token(&s);
    Parsed root = list(&s);
    // Also catches leftovers after a complete expression: "1 2" stops with the second number as
    // the current token and is rejected.
    if (s.type != TOK_END) {
        te_free(root.node);
        if (error) {
            *error = int(std::clamp<std::ptrdiff_t>(s.next - s.start, 1, INT_MAX));
        }
        return nullptr;
    }
    optimize(root.node);
    if (error) {
        *error = 0;
    }
    return root.node;
}

double te_eval(const te_node* n) {
    if (!n) {
        return NAN;
    }
    if (n->type == TE_CONSTANT) {
        return n->value;
    }
    if (baseType(n->type) == TE_VARIABLE) {
        // Read at every evaluation, so a changed variable takes effect without compiling again.
        return *n->bound;
    }
    int count = arity(n->type);
    double args[7];
    for (int i = 0; i < count; ++i) {
        args[i] = te_eval(static_cast<const te_node*>(n->parameters[i]));
    }
    if (isClosure(n->type)) {
        return CLOSURE_CALLERS[count](n->function, n->parameters[count], args);
    }
    return FUNCTION_CALLERS[count](n->function, nullptr, args);
}

// No caller variables are available here, only built-ins. After a failed compile the null tree
// evaluates to NaN, and te_free accepts it too.
double te_interp(const char* expression, int* error) {
    te_node* n = te_compile(expression, nullptr, 0, error);
    double value = te_eval(n);
    te_free(n);
    return value;
}

// Leaves the node itself in place with dangling child pointers, so the caller must free or retype
// it next. A closure's context lies beyond the arity and is not freed.
void te_free_parameters(te_node* n) {
    if (!n) {
        return;
    }
    for (int i = 0; i < arity(n->type); ++i) {
        te_free(static_cast<te_node*>(n->parameters[i]));
    }
}

void te_free(te_node* n) {
    te_free_parameters(n);
    std::free(n);
}

void te_print(const te_node* n) {
    if (n) {
        pn(n, 0);
    }
}
