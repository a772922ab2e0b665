// Readable, stable names for the cases of parameterised tests. A case struct keeps its name in a
// field `name` (letters, digits and "_" only, unique in its suite), and its suite is instantiated
// with `NameOfCase` as the name generator:
//
//     INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::Values(...), NameOfCase);
//
// The test is then listed, run and picked by CTest as Cases/Suite.Test/NAME, and gtest prints the
// case as its name where it would otherwise print the struct's raw bytes.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

template <class Case>
concept NamedCase = requires(const Case &c) {
    { c.name } -> std::convertible_to<std::string_view>;
};

struct NameOfCaseGenerator {
    template <NamedCase Case> std::string operator()(const ::testing::TestParamInfo<Case> &info) const
    {
        return std::string(info.param.name);
    }
};

inline constexpr NameOfCaseGenerator NameOfCase{};

template <NamedCase Case> void PrintTo(const Case &c, std::ostream *os)
{
    *os << std::string_view(c.name);
}

// gtest finds PrintTo by argument-dependent lookup, in the namespace of the case struct: the
// global one, or the test file's unnamed namespace.
namespace {
using ::PrintTo;
} // namespace
