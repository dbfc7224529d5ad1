// The emulated M4 on its jig, a few per cent off nominal, with the bench meter across the
// jig's source path.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "bench_fixture.h"
#include "cvm/cvm.h"
#include "sim/meter/meter_leads.h"
#include "sim/physics/bench.h"
#include "sim/physics/jig.h"
#include "src/calibration/cal_table.h"

namespace caltest {

using nlohmann::json;

// A unit whose converter and outputs are a few per cent off nominal, so that constants
// computed wrongly, or left at nominal, are caught.
inline json OffNominalBench() {
    return json{{"converter",
                 {{"center_offset", {41.0, -33.0, 27.0, 58.0}},
                  {"slope_scale", {1.031, 0.981, 1.024, 0.972}},
                  {"hr_center_offset", {-22.0, 17.0, 35.0, -12.0}},
                  {"hr_slope_scale", {0.975, 1.022, 0.985, 1.018}}}},
                {"dac", {{"slope", {13530.0, 12890.0}}, {"offset", {131.0, 74.0}}}},
                {"unit", {{"i10_a", 10.21e-6}, {"i200_a", 197.6e-6}, {"bias_a", 2.2e-8}}}};
}

class M4Calibration : public Bench {
protected:
    void AttachM4(bool pro, json bench = OffNominalBench(), json meterSection = nullptr,
                  const sim::Faults& faults = {}) {
        sim::Scenario scenario = sim::DefaultScenario(sim::Model::M4, pro);
        scenario.faults = faults;
        scenario.features["bench"] = bench;
        if (!meterSection.is_null()) scenario.features["meter"] = meterSection;
        Attach(scenario);
        if (HasFatalFailure()) return;
        meter->SetSource(sim::MeterLeads(*device));
        bench_.Connect();
        context.isPro = pro ? 1 : 0;
        context.runFlags = FullSet | JigAttached | CalibrationRun;
        for (int i = 0; i < 6; ++i) context.jigValues[i] = sim::kDefaultJigValues[i];
        std::memset(Calibration().measured, 0, sizeof Calibration().measured);
        Calibration().accResult[0] = Calibration().calResult[0] = '\0';
    }

    sim::ConverterConstants Truth() {
        auto lock = device->Lock();
        return sim::FindBench(*device)->converter().Truth();
    }
    sim::DacConstants DacTruth() {
        auto lock = device->Lock();
        return sim::FindBench(*device)->outputs().Truth();
    }
    bool AreaBlank() { return FlashBytes(kCalAreaAddress, kCalAreaSize)[0] == 0xFF; }

    static void ExpectClose(double got, double want, const char* what) {
        EXPECT_NEAR(got / want, 1.0, 1e-3) << what << ": " << got << " against " << want;
    }
};

}  // namespace caltest
