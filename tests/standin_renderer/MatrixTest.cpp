// The matrix operations: identity, and an inverse that is one.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "RendererTest.h"

namespace fernfall::standin::testing {
namespace {

using MatrixTest = RendererTest;

// Sixteen values with the element of row r and column c at m[4 * r + c]. Values missing from an
// initialiser are zero, so an empty list is the zero matrix.
struct Matrix {
    const char* name;
    miScalar m[16];
};
// GoogleTest finds this through the argument's namespace and shows the name, where it would
// otherwise dump the raw bytes of the struct.
void PrintTo(const Matrix& c, std::ostream* os) { *os << c.name; }

// Row-major, translation in row 3.
const Matrix kInvertible[] = {
    {"Identity", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
    {"Translation", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, -2, 7, 1}},
    {"RotationScaleTranslation", {0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 0.5f, 0, 3, 4, 5, 1}},
    {"Shear", {1, 0.5f, 0, 0, 0, 1, 0.25f, 0, 0.75f, 0, 1, 0, 0, 0, 0, 1}},
    {"NeedsPivoting", {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0}},
    {"General", {4, 7, 2, 3, 0, 5, 1, 6, 8, 1, 9, 2, 3, 3, 4, 7}},
    // Far from the others in size: neither a long row nor a small scale
    // may pass for dependence.
    {"FarTranslation", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100000, -30000, 200000, 1}},
    {"TinyScale", {0.001f, 0, 0, 0, 0, 0.001f, 0, 0, 0, 0, 0.001f, 0, 0, 0, 0, 1}},
};

class MatrixInverseTest : public MatrixTest, public ::testing::WithParamInterface<Matrix> {};

TEST_P(MatrixInverseTest, ProductWithTheInverseIsTheIdentity) {
    const Matrix& a = GetParam();
    miScalar inverse[16];
    // Must be an ASSERT: a failed inversion leaves the array uninitialised, and the sums below
    // would read it.
    ASSERT_TRUE(mi_matrix_invert(inverse, a.m));
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            // Both orders are multiplied out, since rounding can spoil one product more than the
            // other. Sums are kept in double so that the check adds little error of its own. In
            // Translation, row 3 and column 0 of the left product give 5 * 1 + 1 * -5 = 0.
            double left = 0, right = 0;
            for (int k = 0; k < 4; ++k) {
                left += double(a.m[4 * r + k]) * inverse[4 * k + c];
                right += double(inverse[4 * r + k]) * a.m[4 * k + c];
            }
            EXPECT_NEAR(left, r == c ? 1.0 : 0.0, 1e-5) << r << "," << c;
            EXPECT_NEAR(right, r == c ? 1.0 : 0.0, 1e-5) << r << "," << c;
        }
    ExpectNoViolation();
}

TEST_P(MatrixInverseTest, InvertsInPlace) {
    miScalar m[16], separate[16];
    std::copy(std::begin(GetParam().m), std::end(GetParam().m), m);
    // Has to come first, as the next call overwrites its own source. The results are compared
    // exactly: the same input must give the same bits whether or not source and destination
    // overlap.
    ASSERT_TRUE(mi_matrix_invert(separate, m));
    ASSERT_TRUE(mi_matrix_invert(m, m));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], separate[i]);
}

INSTANTIATE_TEST_SUITE_P(Matrices, MatrixInverseTest, ::testing::ValuesIn(kInvertible),
                         [](const auto& info) { return std::string(info.param.name); });

// Stands before the table because that reads it, and objects at namespace scope are initialised in
// the order they are written.
const float kNan = std::nanf("");
// In DependentRows the third row is twice the second less the first: 2 * 4 - 1 = 7, 2 * 5 - 2 = 8,
// 2 * 6 - 3 = 9.
const Matrix kNotInvertible[] = {
    {"Zero", {}},
    {"ZeroScale", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}},
    {"DependentRows", {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 0, 1}},
    {"EqualRows", {1, 2, 3, 4, 1, 2, 3, 4, 0, 0, 1, 0, 0, 0, 0, 1}},
    {"NotANumber", {1, 0, 0, 0, 0, kNan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
    {"Infinite", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, INFINITY, 0, 0, 1}},
};

class SingularMatrixTest : public MatrixTest, public ::testing::WithParamInterface<Matrix> {};

TEST_P(SingularMatrixTest, AnswersFalseAndLeavesTheDestination) {
    miScalar destination[16];
    // Distinct values from 100 to 115, each exact in a float, so that even a partial write shows.
    for (int i = 0; i < 16; ++i) destination[i] = float(100 + i);
    EXPECT_FALSE(mi_matrix_invert(destination, GetParam().m));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(destination[i], float(100 + i));
    ExpectNoViolation();  // a singular matrix is an answer, not a misuse
}

INSTANTIATE_TEST_SUITE_P(Matrices, SingularMatrixTest, ::testing::ValuesIn(kNotInvertible),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MatrixTest, IdentityOverwritesEveryElement) {
    miScalar m[16];
    // Neither 0 nor 1, so an element that is skipped cannot pass for a correct one.
    for (float& x : m) x = 9;
    mi_matrix_ident(m);
    // The diagonal lies at 4 * r + r, that is at 0, 5, 10 and 15.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], i % 5 == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(CallCount("mi_matrix_ident"), 1u);
}

TEST_F(MatrixTest, NullMatricesAreRefused) {
    miScalar m[16] = {};
    mi_matrix_ident(nullptr);
    EXPECT_FALSE(mi_matrix_invert(nullptr, m));
    EXPECT_FALSE(mi_matrix_invert(m, nullptr));
    // One violation for each call above, in call order. The count is asserted because entry 2 is
    // read below.
    ASSERT_EQ(ViolationCount(), 3u);
    EXPECT_STREQ(ViolationAt(0).operation, "mi_matrix_ident");
    EXPECT_STREQ(ViolationAt(2).operation, "mi_matrix_invert");
}

}  // namespace
}  // namespace fernfall::standin::testing
