#!/usr/bin/env python3
"""Prints random fully parenthesised arithmetic expressions over x and y with
the values Python's math module gives for them, one case a line:

    x|y|expression|value

The evaluator's unit test runs this and compares. Every operand is wrapped in
parentheses, so only the meaning of each operator and function is checked
here; precedence has its own table in the test. Cases on which Python raises
(domain errors, overflow in exp or pow, division by zero) are skipped, since
C gives NaN or infinity there and Python has no value to compare with."""

import argparse
import math
import random

UNARY = {
    "abs": abs,
    "acos": math.acos,
    "asin": math.asin,
    "atan": math.atan,
    # Python's ceil and floor give integers, which lose C's negative zero.
    "ceil": lambda a: math.copysign(float(math.ceil(a)), a),
    "cos": math.cos,
    "cosh": math.cosh,
    "exp": math.exp,
    "floor": lambda a: math.copysign(float(math.floor(a)), a),
    "ln": math.log,
    "log": math.log10,
    "log10": math.log10,
    "sin": math.sin,
    "sinh": math.sinh,
    "sqrt": math.sqrt,
    "tan": math.tan,
    "tanh": math.tanh,
}

BINARY_FUNCTIONS = {
    "atan2": math.atan2,
    "pow": math.pow,
}

INFIX = {
    "+": lambda a, b: a + b,
    "-": lambda a, b: a - b,
    "*": lambda a, b: a * b,
    "/": lambda a, b: a / b,
    "^": math.pow,
    "%": math.fmod,
}


def number(rng):
    """A literal in one of the spellings the tokenizer reads, and its value."""
    style = rng.randrange(4)
    if style == 0:
        text = str(rng.randrange(0, 20))
    elif style == 1:
        text = "%.3f" % rng.uniform(0, 10)
    elif style == 2:
        text = "%.2e" % rng.uniform(0, 1000)
    else:
        text = ".%d" % rng.randrange(1, 100)
    return text, float(text)


def blank(rng):
    return rng.choice(["", "", "", " ", "\t", "  "])


def expression(rng, depth, x, y):
    """A random expression text and its value; raises where Python would."""
    if depth == 0 or rng.random() < 0.1:
        kind = rng.randrange(5)
        if kind == 0:
            return "x", x
        if kind == 1:
            return "y", y
        if kind == 2:
            return "pi", math.pi
        return number(rng)
    kind = rng.randrange(4)
    if kind == 0:
        name = rng.choice(sorted(UNARY))
        text, value = expression(rng, depth - 1, x, y)
        return "%s(%s)" % (name, text), UNARY[name](value)
    if kind == 1:
        name = rng.choice(sorted(BINARY_FUNCTIONS))
        a_text, a = expression(rng, depth - 1, x, y)
        b_text, b = expression(rng, depth - 1, x, y)
        return "%s(%s,%s%s)" % (name, a_text, blank(rng), b_text), BINARY_FUNCTIONS[name](a, b)
    if kind == 2:
        text, value = expression(rng, depth - 1, x, y)
        return "(-%s(%s))" % (blank(rng), text), -value
    op = rng.choice(sorted(INFIX))
    a_text, a = expression(rng, depth - 1, x, y)
    b_text, b = expression(rng, depth - 1, x, y)
    text = "((%s)%s%s%s(%s))" % (a_text, blank(rng), op, blank(rng), b_text)
    return text, INFIX[op](a, b)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=1000)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    printed = 0
    while printed < args.count:
        x = rng.uniform(-5, 5)
        y = rng.choice([0.0, 1.0, rng.uniform(-100, 100)])
        try:
            text, value = expression(rng, rng.randrange(2, 7), x, y)
        except (ValueError, OverflowError, ZeroDivisionError):
            continue
        print("%r|%r|%s|%r" % (x, y, text, value))
        printed += 1


if __name__ == "__main__":
    main()
