#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"

namespace {

// Keeps every piece it receives, and what had arrived when it was read from.
class Pieces : public platform::Console {
public:
    void Write(std::string_view text) override { pieces.emplace_back(text); }
    int ReadChar() override {
        readAfter = pieces;
        return 'k';
    }
    std::vector<std::string> pieces;
    std::vector<std::string> readAfter;
};

using List = std::vector<std::string>;

TEST(CoalescedConsole, PiecesGoOutAtMostEveryIntervalAndAllByTheEnd) {
    platform::VirtualClock clock;
    Pieces target;
    {
        platform::CoalescedConsole console(target, &clock, 0.05);
        console.Write("a");  // the first at once
        EXPECT_EQ(target.pieces, List{"a"});
        clock.Advance(0.03);
        console.Write("b");
        console.Write("c");
        EXPECT_EQ(target.pieces, List{"a"});
        clock.Advance(0.02);  // 50 ms since the last piece went out
        console.Write("d");
        EXPECT_EQ(target.pieces, (List{"a", "bcd"}));
        clock.Advance(0.049);
        console.Write("e");
        EXPECT_EQ(target.pieces, (List{"a", "bcd"}));
        console.Flush();
        console.Flush();  // nothing held: nothing written
        EXPECT_EQ(target.pieces, (List{"a", "bcd", "e"}));
        console.Write("f");  // within 50 ms of the flush
        clock.Set(clock.Now() - 3600);
        console.Write("g");  // a clock set back does not hold the text
        EXPECT_EQ(target.pieces, (List{"a", "bcd", "e", "fg"}));
        console.Write("prompt");
        EXPECT_EQ(console.ReadChar(), 'k');  // what was held is out before the read
        EXPECT_EQ(target.readAfter, (List{"a", "bcd", "e", "fg", "prompt"}));
        clock.Advance(1);
        console.Hold(true);
        console.Write("h");  // held, however long ago the last piece went
        clock.Advance(1);
        console.Write("i");
        EXPECT_EQ(target.pieces, (List{"a", "bcd", "e", "fg", "prompt"}));
        console.Flush();
        console.Hold(false);
        clock.Advance(1);
        console.Write("j");
        console.Hold(true);
        console.Write("tail");
    }
    EXPECT_EQ(target.pieces, (List{"a", "bcd", "e", "fg", "prompt", "hi", "j", "tail"}));
}

}  // namespace
