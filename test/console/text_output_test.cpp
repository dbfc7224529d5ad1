/*
 * Checks the bounded text helpers, the setters of a test's result text and the console functions.
 * The formatter tests write into a struct whose guard bytes lie right behind the text, so a write
 * past the bound shows as a changed guard byte. The result tests start from a context that has
 * passed and holds old text, so what they find afterwards must come from the call. The console
 * tests put a captured console in place for the length of the test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/console.h"
#include "src/console/text_output.h"
#include "src/module/result_text.h"

namespace {

TEST(BoundedFormat, ATextOneShorterThanTheBufferFitsAndOneAsLongDoesNot) {
    char buffer[8];
    EXPECT_EQ(FormatBounded(buffer, sizeof buffer, "%s", "1234567"), 7);
    EXPECT_STREQ(buffer, "1234567");
    EXPECT_EQ(FormatBounded(buffer, sizeof buffer, "%s", "12345678"), -1);
    EXPECT_STREQ(buffer, "");  // a text that does not fit is not used
}

// A buffer of N bytes followed by a guard that no call may touch.
template <size_t N>
struct Guarded {
    char text[N];
    char guard[16];
};

// The member's type names an array of exactly N characters, so a size paired with the wrong member
// does not compile. The body then tries both sides of the bound: N - 1 characters and the zero
// just fit, N characters give -1.
template <size_t N, int (*Member)(char (&)[N], const char*, ...)>
void ExpectBoundOf() {
    Guarded<N> g;
    // The text is filled as well as the guard, so the zero found at N - 1 must have been written
    // by the call.
    std::memset(&g, 'x', sizeof g);
    std::string fits(N - 1, 'a');
    EXPECT_EQ(Member(g.text, "%s", fits.c_str()), static_cast<int>(N - 1)) << N;
    EXPECT_EQ(g.text[N - 1], '\0');
    EXPECT_EQ(g.guard[0], 'x') << N;  // nothing written past the buffer's size
    std::string tooLong(N, 'a');
    EXPECT_EQ(Member(g.text, "%s", tooLong.c_str()), -1) << N;
    EXPECT_EQ(g.guard[0], 'x') << N;
}

TEST(BoundedFormat, MembersAssumeTheirBufferSize) {
    ExpectBoundOf<64, Format64>();
    ExpectBoundOf<128, Format128>();
    ExpectBoundOf<200, Format200>();
    ExpectBoundOf<256, Format256>();
    ExpectBoundOf<500, Format500>();
    ExpectBoundOf<5120, Format5120>();
}

TEST(BoundedFormat, AnArrayGivesItsOwnSize) {
    ExpectBoundOf<32, FormatBounded<32>>();
    ExpectBoundOf<21, FormatBounded<21>>();
    Guarded<8> g;
    std::memset(&g, 'x', sizeof g);
    // Eight characters for eight bytes: the copy keeps seven and the zero, where the formatter
    // would give -1 and an empty text.
    CopyBounded(g.text, "12345678");
    EXPECT_STREQ(g.text, "1234567");
    AppendBounded(g.text, "9");
    EXPECT_STREQ(g.text, "1234567");
    EXPECT_EQ(g.guard[0], 'x');
}

// A member handed a buffer of another size, or a bare pointer, does not compile: a 32-byte
// buffer cannot reach the 64-byte member again.
template <typename Buffer>
concept Formats64 = requires(Buffer& buffer) {
    // An ill-formed call makes the concept false instead of stopping the build, which lets the
    // asserts below state what must not compile.
    Format64(buffer, "%i", 1);
};
static_assert(Formats64<char[64]>);
static_assert(!Formats64<char[32]>);
static_assert(!Formats64<char*>);

TEST(BoundedFormat, FormatsAsPrintf) {
    char buffer[64];
    // The length leaves out the zero: 14 for the lead, 8 for 0.000000 and 4 for the line ends make
    // 26.
    EXPECT_EQ(Format64(buffer, "CVM Version = %f\r\n\r\n", 0.0), 26);
    EXPECT_STREQ(buffer, "CVM Version = 0.000000\r\n\r\n");
}

TEST(BoundedCopy, PiecesAreCutAt200AndTheWholeAt499) {
    char text[500];
    std::string long300(300, 'p');
    CopyBounded(text, sizeof text, long300.c_str());
    EXPECT_EQ(std::strlen(text), 200u);
    AppendBounded(text, sizeof text, long300.c_str());
    EXPECT_EQ(std::strlen(text), 400u);
    // The third piece is cut twice: to 200, then to the 99 places left before the zero, 200 + 200
    // + 99 = 499.
    AppendBounded(text, sizeof text, long300.c_str());
    EXPECT_EQ(std::strlen(text), 499u);
    AppendBounded(text, sizeof text, "more");
    EXPECT_EQ(std::strlen(text), 499u);
}

TEST(BoundedCopy, NeverWritesPastTheDestination) {
    char small[6];
    std::memset(small, 'z', sizeof small);
    small[0] = '\0';
    // The size given is 4 though the array has 6 bytes, so the last two act as a guard.
    AppendBounded(small, 4, "abcdef");
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(small[4], 'z');
}

TEST(ResultText, CommErrorSetsFailedAndTheCode) {
    TestContext context{};
    context.status = Passed;
    std::strcpy(context.resultText, "old text");
    CommError(&context, 1228);
    EXPECT_EQ(context.status, Failed);
    EXPECT_STREQ(context.resultText, "Comm Error: (1228)");
    CommError(&context, -9999);
    EXPECT_STREQ(context.resultText, "Comm Error: (-9999)");
    context.status = Passed;
    EXPECT_EQ(CommFailure(&context, 5), 1);
    EXPECT_EQ(context.status, Failed);
    EXPECT_STREQ(context.resultText, "Comm Error: (5)");
}

TEST(ResultText, FailReplacesTheTextAndAPieceTooLongForTheScratchIsLeftOut) {
    TestContext context{};
    context.status = Passed;
    std::strcpy(context.resultText, "old text");
    FailFormat(&context, "All high: ", "0x%06X expected 0x7FFFFF", 0x7FFFFEu);
    EXPECT_EQ(context.status, Failed);
    EXPECT_STREQ(context.resultText, "All high: 0x7FFFFE expected 0x7FFFFF");
    std::string wide(128, 'w');  // with its zero one byte more than the scratch holds
    FailFormat(&context, "lead ", "%s", wide.c_str());
    EXPECT_STREQ(context.resultText, "lead ");
    context.status = Passed;
    Fail(&context, "Write Failed");
    EXPECT_EQ(context.status, Failed);
    EXPECT_STREQ(context.resultText, "Write Failed");
}

TEST(Console, PrintGoesThroughTheSeamAndKeysReadOneCharacterAtATime) {
    platform::CapturedConsole console("a\n");
    platform::ScopedConsole scope(&console);
    Print("Error: %i\r\n", 1227);
    EXPECT_EQ(console.Output(), "Error: 1227\r\n");
    char key = 0;
    EXPECT_EQ(ReadKey(&key), 1);
    EXPECT_EQ(key, 'a');
    // The line end typed after the key is what the next read returns.
    EXPECT_EQ(ReadKey(&key), 1);
    EXPECT_EQ(key, '\n');
    // Both typed characters are used up by now; the marker shows that a read at the end of input
    // leaves the key alone.
    key = 'q';
    EXPECT_EQ(ReadKey(&key), -1);
    EXPECT_EQ(key, 'q');
}

TEST(Console, LongOutputIsNotCut) {
    platform::CapturedConsole console;
    platform::ScopedConsole scope(&console);
    std::string big(3000, 'b');
    Print("%s!", big.c_str());
    EXPECT_EQ(console.Output(), big + "!");
}

}  // namespace
