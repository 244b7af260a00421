// LinuxCNC's own component modules in our host: module parameters from the loadrt line
// set through the module's records, refusals that leave nothing loaded, and the logic
// running. Skipped where LinuxCNC is not installed (CI installs it).
#include <sys/stat.h>

#include <cerrno>

#include "host_fixture.h"

namespace {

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
        {"sampler", {"cfg=b"}, -ENOSYS, "needs hal_stream_"},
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

}  // namespace
