#pragma once
// A small arithmetic expression compiler and evaluator: a text such as
// "rgb(255, if(x, 128, 0), 0)" is parsed once into a tree whose variables are
// bound by address, so the tree can be evaluated again as their values change.

// Binding record for te_compile, also the row type of the built-in table.
typedef struct te_variable {
    const char* name;
    // A double for a variable, a function for a function or closure.
    const void* address;
    int type;
    // Handed to a closure as its first argument.
    void* context;
} te_variable;

enum {
    TE_VARIABLE = 0,
    // Node type of a folded or literal number.
    TE_CONSTANT = 1,

    // A function of n arguments is TE_FUNCTION0 + n, n from 0 to 7.
    TE_FUNCTION0 = 8,
    TE_FUNCTION1,
    TE_FUNCTION2,
    TE_FUNCTION3,
    TE_FUNCTION4,
    TE_FUNCTION5,
    TE_FUNCTION6,
    TE_FUNCTION7,

    // A closure of n arguments is called with its context first.
    TE_CLOSURE0 = 16,
    TE_CLOSURE1,
    TE_CLOSURE2,
    TE_CLOSURE3,
    TE_CLOSURE4,
    TE_CLOSURE5,
    TE_CLOSURE6,
    TE_CLOSURE7,

    // Same arguments, same result: folded at compile time when they are constant.
    TE_FLAG_PURE = 32
};

// The deepest a text may nest parentheses, signs and function arguments, and
// the most levels a compiled tree may have below its root. Evaluating,
// folding, freeing and printing recurse once per level, so this bounds their
// stack use whatever text arrives.
constexpr int TE_MAX_DEPTH = 256;

// A compiled expression, owned by whoever called te_compile.
typedef struct te_node {
    int type;
    union {
        double value;
        const double* bound;
        const void* function;
    };
    // The argument nodes, as many as the arity; a closure's context follows them.
    void* parameters[];
} te_node;

// Null when the text does not parse; *error (when given) is then the number of
// characters read up to and including the token where parsing stopped, at
// least 1, and 0 on success.
te_node* te_compile(const char* expression, const te_variable* variables, int var_count, int* error);

// NaN for a null tree.
double te_eval(const te_node* n);

// Compiles without variables, evaluates and frees; NaN when compiling fails.
double te_interp(const char* expression, int* error);

void te_free(te_node* n);
// Frees the argument nodes of n but not n itself.
void te_free_parameters(te_node* n);

// Prints the tree to standard output, one node a line, indented by depth.
void te_print(const te_node* n);
