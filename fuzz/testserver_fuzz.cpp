// testserver's line handling: any lines, identification and reports among them, get a one-line
// reply; a report answered 200 is stored whole, any other reply stores nothing.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "testserver/open_store.h"
#include "testserver/protocol.h"
#include "testserver/stations.h"
#include "testserver/store.h"

using namespace testserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Clock();
    static Stations stations = [] {
        Stations s;
        std::string error;
        if (!Stations::Parse("ZORedoD4 A1B2C3D4 line-1\nOther 7\n", "fuzz", &s, &error)) std::abort();
        return s;
    }();
    // Opening a database is most of the work: one serves a few hundred inputs.
    static std::unique_ptr<Store> store;
    static unsigned served = 0;
    std::string error;
    // The count is not raised by the call that opens the first store, so each store serves 512
    // inputs: calls 1 to 512, then 513 to 1024. Reports of earlier inputs stay in it meanwhile.
    if (!store || ++served % 512 == 0) {
        store.reset();
        store = OpenStore(":memory:", "", &error);
        if (!store) std::abort();
    }
    ProtocolContext context{store.get(), &stations, Pools{}, [](const std::string&) {},
                            [] { return int64_t{1798761600}; }};
    Session session;
    session.peer = "127.0.0.1:40000";

    fuzzsupport::Input input(data, size);
    for (int lines = 0; lines < 64 && !input.Empty(); ++lines) {
        std::string_view line = input.Until('\n');
        if (line.size() > kMaxLineBytes) continue;  // the server answers those itself
        // Read before HandleLine, which is given the session and may change it: the reply is
        // judged by the state the line met.
        const bool identified = session.station != nullptr;
        Report parsed;
        const bool shaped = line.substr(0, 3) != "ID " && ParseReport(line, &parsed);
        std::vector<Report> before;
        // The store may already hold reports of this serial, so only the difference counts: with 3
        // before, a 200 to an identified session needs 4 after, and any other outcome 3.
        if (shaped && !store->Reports(&parsed.serial, &before, &error)) __builtin_trap();

        std::string reply = ReplyText(HandleLine(line, &session, context));
        if (reply.size() < 3 || reply.find_first_of("\r\n") != std::string::npos) __builtin_trap();

        if (shaped) {
            std::vector<Report> after;
            if (!store->Reports(&parsed.serial, &after, &error)) __builtin_trap();
            if (identified && reply == "200") {
                if (after.size() != before.size() + 1) __builtin_trap();
                // Relies on Reports listing the newest report last; in another order this would
                // compare an older one.
                const Report& saved = after.back();
                // The item counts must match first, as the loop indexes both lists by the saved
                // one's size.
                if (saved.kind != parsed.kind || saved.items.size() != parsed.items.size()) __builtin_trap();
                for (size_t i = 0; i < saved.items.size(); ++i) {
                    if (saved.items[i].text != parsed.items[i].text) __builtin_trap();
                }
            } else if (after.size() != before.size()) {
                __builtin_trap();
            }
        }
        if (session.close) {
            // Later lines go on as a new connection, not identified until a line does so again.
            session = Session{};
            session.peer = "127.0.0.1:40001";
        }
    }
    return 0;
}
