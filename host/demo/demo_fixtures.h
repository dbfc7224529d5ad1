// Several fixtures on one emulated station: a bench (unit, jig, meter, test server) in a
// folder of its own per fixture, and the station's station.toml naming them as [[fixture]]s,
// so the panel reaches them the way it reaches real ones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/demo/demo.h"
#include "host/demo/emulated_bench.h"
#include "host/panel/panel.h"

namespace host {

class FixtureBenches {
public:
    struct Options {
        std::string dir;  // the station's folder; empty: a new one under /tmp
        int fixtures = 2;
        std::vector<std::string> units = {"pro"};  // the kind per fixture, the last one repeated
        double timeScale = kVirtualTime;           // each fixture its own bench clock on virtual time
        std::string binDir;
    };

    // Starts every bench, then every unit (so all share one bench time), writes the station's
    // station.toml and enters its folder. False with a message.
    bool Start(const Options& options, std::string* error);
    // The panel of the station: a column per fixture, read back from its station.toml.
    bool MakePanel(PanelOptions* out, std::string* error);
    void Stop();

    const std::string& Dir() const { return dir_; }
    EmulatedBench& Bench(size_t k) { return *benches_.at(k); }
    size_t Count() const { return benches_.size(); }

private:
    std::string dir_;
    std::vector<std::string> units_;
    std::vector<std::unique_ptr<EmulatedBench>> benches_;
};

// "pro,faulty" as its kinds; false when one is unknown.
bool ParseUnitKinds(const std::string& text, std::vector<std::string>* out);

// `station demo --serve --fixtures N`.
int ServeDemoFixtures(const DemoOptions& options);

}  // namespace host
