// The remap builder's whole build (tables, checks, verification, the copy
// into the table buffer) on the worst case, with its fast list kernels
// against the literal ones kept by the tests, in the thread's processor
// time. Every build of either form must give the same table buffers, sector,
// parameter page, defect list and result as the first fast build, or no
// figure is printed.
#include "sorting/remap.h"
#include "tests/bench/ratio.h"
#include "tests/bench/remap_worst_case.h"
#include "tests/sorting/remap_literal.h"

#include <vector>

namespace {

struct Build {
    bool verdict = false;
    std::vector<uint8_t> tables = std::vector<uint8_t>(remap::kTableSlots * remap::kTableSlotBytes);
    std::vector<uint8_t> sector = std::vector<uint8_t>(remap::kRatioBufferBytes);
    std::vector<uint8_t> param = std::vector<uint8_t>(remap::kVirtualInfoBytes);
    std::vector<uint32_t> list;
    PreformatResult result;

    bool operator==(const Build&) const = default;
};

void Run(const PreformatParam& p, const std::vector<uint32_t>& input, const remap::RemapKernels& kernels,
         Build& out) {
    out.list = input;
    Remap rm(&p);
    rm.SetKernels(kernels);
    out.verdict = rm.bRM_NewRemap(out.list.data(),
                                  {out.tables.data(), out.tables.size(), out.sector.data(), out.param.data()},
                                  nullptr, 0, &out.result);
}

} // namespace

int main() {
    constexpr const char* kName = "remap_build_vs_literal";
    if (!qd::bench::Wanted(kName)) return 0;
    const PreformatParam p = qd::bench::WorstCase();
    const std::vector<uint32_t> input = qd::bench::WorstCaseList(p);
    Build fast;
    Run(p, input, remap::FastKernels(), fast);
    if (!fast.verdict) {
        qd::bench::Note("the worst case did not build: no figure");
        return 1;
    }
    std::size_t bad = 0;
    for (uint32_t w : input)
        bad += w != 0;
    qd::bench::Note("worst case: 8 ch x 4 CE x 2 LUN x 4 planes, %u units per die, %zu defect words",
                    unsigned{p.wDieUnit}, bad);
    std::vector<double> fastTimes, literalTimes;
    bool same = true;
    const double ratio = qd::bench::MedianRatio(
        3,
        [&] {
            Build b;
            literalTimes.push_back(qd::bench::SecondsOf(
                [&] { Run(p, input, remap::literal::Kernels(), b); }, qd::bench::Clock::ThreadCpu));
            same = same && b == fast;
        },
        [&] {
            Build b;
            fastTimes.push_back(qd::bench::SecondsOf([&] { Run(p, input, remap::FastKernels(), b); },
                                                     qd::bench::Clock::ThreadCpu));
            same = same && b == fast;
        },
        qd::bench::Clock::ThreadCpu);
    if (!same) {
        qd::bench::Note("the fast and literal builds differ: no figure");
        return 1;
    }
    qd::bench::Note("median build: fast %.1f ms, literal %.0f ms", qd::bench::Median(fastTimes) * 1e3,
                    qd::bench::Median(literalTimes) * 1e3);
    qd::bench::Report(kName, ratio, qd::bench::Goal::AtLeast, 20);
    return 0;
}
