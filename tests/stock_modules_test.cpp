// LinuxCNC's own component modules in our host: module parameters from the loadrt line
// set through the module's records, refusals that leave nothing loaded, and the logic
// running. Skipped where LinuxCNC is not installed (CI installs it).
#include <sys/stat.h>

#include <cerrno>

#include "host_fixture.h"

namespace {

// Loads LinuxCNC's installed components through the host's loader and checks the functions they
// export, the code and text of a refused load, and a latch running on a thread. Each test loads
// through load_stock, which searches stock_dir alone. The two case tables run many loads in one
// test: the first resets the host before each load, while the second does not, so it relies on
// every refusal leaving the host empty.
const std::string stock_dir = "/usr/lib/linuxcnc/modules";

class StockModules : public test_support::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        struct stat info {};
        if (stat((stock_dir + "/and2.so").c_str(), &info) != 0) {
            GTEST_SKIP() << "LinuxCNC's modules are not installed in " << stock_dir
                         << " (make test installs them, or: sudo apt-get install linuxcnc-uspace)";
        }
    }
    int load_stock(const std::string &name, const std::vector<std::string> &args) {
        load_error.clear();
        return halhost::load_module(name, {stock_dir}, &load_error, args);
    }
    static std::vector<std::string> funct_names() {
        std::vector<std::string> names;
        for (const auto &f : halhost::functs()) {
            names.push_back(f.name());
        }
        return names;
    }
};

TEST_F(StockModules, ParametersOnTheLoadLineShapeTheComponent) {
    // With count the functions are numbered from 0, so count=0x2, read as hexadecimal, gives
    // and2.0 and and2.1; with names the given names replace the numbered ones.
    const struct {
        const char *module;
        std::vector<std::string> args;
        std::vector<std::string> functs;
    } cases[] = {
        {"and2", {}, {"and2.0"}},
        {"and2", {"count=3"}, {"and2.0", "and2.1", "and2.2"}},
        {"and2", {"count=0x2"}, {"and2.0", "and2.1"}},
        {"and2", {"count=2", "count=1"}, {"and2.0"}},  // the last one counts
        {"and2", {"count="}, {"and2.0"}},              // empty: the default stays
        {"and2", {"names=left,right"}, {"left", "right"}},
        {"siggen", {"names=a,b"}, {"a.update", "b.update"}},  // an array parameter
        {"siggen", {"num_chan=2"}, {"siggen.0.update", "siggen.1.update"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + (c.args.empty() ? "" : c.args.front()));
        // Without this the functions of the previous case would still be listed and the comparison
        // below would fail.
        halhost::reset();
        halhost::set_log_echo(false);
        ASSERT_EQ(load_stock(c.module, c.args), 0) << load_error;
        EXPECT_EQ(funct_names(), c.functs);
    }
}

TEST_F(StockModules, RefusedLoadsNameTheReasonAndLeaveNothing) {
    const struct {
        const char *module;
        std::vector<std::string> args;
        int code;
        std::string reason;
    } cases[] = {
        {"and2", {"foo=1"}, -EINVAL, "unknown parameter 'foo=1'"},
        {"and2", {"count"}, -EINVAL, "unknown parameter 'count'"},
        {"and2", {"count=abc"}, -EINVAL, "'abc' invalid for parameter 'count=abc'"},
        {"and2", {"count=3junk"}, -EINVAL, "'3junk' invalid for parameter 'count=3junk'"},
        {"and2", {"count=2,3"}, -EINVAL, "'2,3' invalid for parameter 'count=2,3'"},
        {"siggen", {"names=a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q"}, -EINVAL, "can only take 16 values"},
        {"and2", {"count=2", "names=a"}, -EINVAL, "rtapi_app_main failed"},
        // Refused by the module itself (no depth= for its stream), as in the real host.
        {"sampler", {"cfg=b"}, -EINVAL, "rtapi_app_main failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.args.front());
        EXPECT_EQ(load_stock(c.module, c.args), c.code);
        EXPECT_NE(load_error.find(c.reason), std::string::npos) << load_error;
        EXPECT_TRUE(halhost::loaded_modules().empty());
        EXPECT_TRUE(halhost::components().empty());
        EXPECT_TRUE(halhost::pins().empty());
        EXPECT_TRUE(halhost::params().empty());
        EXPECT_EQ(halhost::memory_used(), 0u);
    }
}

TEST_F(StockModules, ALatchAndItsParametersWorkThroughTheHost) {
    ASSERT_EQ(load_stock("estop_latch", {}), 0) << load_error;
    ASSERT_EQ(halhost::new_thread("servo", 1000000), 0);
    ASSERT_EQ(halhost::add_funct("estop-latch.0", "servo"), 0);
    for (const char *name : {"estop-latch.0.ok-in", "estop-latch.0.fault-in", "estop-latch.0.reset",
                             "estop-latch.0.ok-out"}) {
        ASSERT_TRUE(halhost::find_pin(name)) << name;
    }
    pin("estop-latch.0.ok-in").set(1);
    halhost::run_thread("servo", 1);
    EXPECT_FALSE(bit("estop-latch.0.ok-out"));  // not reset yet
    // The reset is raised and lowered again before ok-out is read, which shows that the latch
    // holds by itself. ok-in stays 1 from here on, so the later drop of ok-out comes from fault-in
    // alone.
    pin("estop-latch.0.reset").set(1);
    halhost::run_thread("servo", 2);
    pin("estop-latch.0.reset").set(0);
    halhost::run_thread("servo", 1);
    EXPECT_TRUE(bit("estop-latch.0.ok-out"));
    pin("estop-latch.0.fault-in").set(1);
    halhost::run_thread("servo", 1);
    EXPECT_FALSE(bit("estop-latch.0.ok-out"));
    EXPECT_TRUE(bit("estop-latch.0.fault-out"));
    ASSERT_EQ(halhost::unload_module("estop_latch"), 0);
    EXPECT_TRUE(halhost::pins().size() == 1u);  // the thread's time pin only
}

// The sampler and streamer components through the host's streams: a sampler's stream
// keeps its samples in order with their numbers, and one that is full counts what it
// could not take; a streamer gives out what was put in, one sample a period, and holds
// the last value once its stream is empty. Their streams go with their components.
TEST_F(StockModules, SamplerAndStreamerStreamsKeepOrderAndRoom) {
    ASSERT_EQ(load_stock("sampler", {"depth=3", "cfg=fb"}), 0) << load_error;
    ASSERT_EQ(load_stock("streamer", {"depth=2", "cfg=fs"}), 0) << load_error;
    ASSERT_EQ(halhost::new_thread("servo", 1000000), 0);
    ASSERT_EQ(halhost::add_funct("streamer.0", "servo"), 0);
    ASSERT_EQ(halhost::add_funct("sampler.0", "servo"), 0);
    const auto streams = halhost::streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].owner, "sampler");
    EXPECT_EQ(streams[0].types, "fb");
    EXPECT_EQ(streams[1].types, "fs");
    const int sampled = streams[0].key;
    const int fed = streams[1].key;

    EXPECT_TRUE(halhost::put_sample(fed, {1.5, -3}));
    EXPECT_TRUE(halhost::put_sample(fed, {2.5, 7}));
    EXPECT_FALSE(halhost::put_sample(fed, {9, 9}));  // full: two samples deep
    for (int period = 0; period < 5; ++period) {
        pin("sampler.0.pin.0").set(period * 0.25);
        pin("sampler.0.pin.1").set(period % 2);
        halhost::run_thread("servo", 1);
        if (period == 0) {
            EXPECT_EQ(pin("streamer.0.pin.0").get(), 1.5);
            EXPECT_EQ(pin("streamer.0.pin.1").get(), -3);
        }
    }
    EXPECT_EQ(pin("streamer.0.pin.0").get(), 2.5);  // held once the stream ran dry
    EXPECT_EQ(pin("streamer.0.pin.1").get(), 7);
    std::vector<double> values;
    unsigned number = 99;
    for (unsigned expected = 0; expected < 3; ++expected) {
        ASSERT_TRUE(halhost::take_sample(sampled, &values, &number));
        EXPECT_EQ(number, expected);
        EXPECT_EQ(values, (std::vector<double>{expected * 0.25, double(expected % 2)}));
    }
    EXPECT_FALSE(halhost::take_sample(sampled, &values, &number));
    EXPECT_EQ(pin("sampler.0.overruns").get(), 2);  // periods 3 and 4 found it full
    ASSERT_EQ(halhost::unload_module("sampler"), 0);
    ASSERT_EQ(halhost::unload_module("streamer"), 0);
    EXPECT_TRUE(halhost::streams().empty());
}

}  // namespace
