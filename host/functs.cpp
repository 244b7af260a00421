// Exported functions and the threads that call them in simulated time.
#include <algorithm>
#include <cerrno>
#include <ctime>

#include "state.h"

namespace halhost {
namespace detail {
namespace {

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ThreadRec *find_thread(const std::string &name) {
    for (const auto &thread : state().threads) {
        if (thread->name == name) {
            return thread.get();
        }
    }
    return nullptr;
}

int fail(int code, std::string message) {
    state().last_error = std::move(message);
    return code;
}

void invoke(FunctRec &funct, long period) {
    auto &s = state();
    const int previous = s.active_component;
    s.active_component = funct.owner;
    if (s.measure_time) {
        const std::int64_t start = now_ns();
        funct.fn(funct.arg, period);
        funct.time_ns = now_ns() - start;
        funct.tmax_ns = std::max(funct.tmax_ns, funct.time_ns);
    } else {
        funct.fn(funct.arg, period);
    }
    funct.calls++;
    s.active_component = previous;
}

}  // namespace

void release_functs_of(int owner) {
    auto &s = state();
    for (const auto &thread : s.threads) {
        std::erase_if(thread->functs, [&](const FunctRec *f) { return f->owner == owner; });
    }
    std::erase_if(s.functs, [&](const std::unique_ptr<FunctRec> &f) {
        if (f->owner != owner) {
            return false;
        }
        s.funct_index.erase(f->name);
        return true;
    });
}

}  // namespace detail

using namespace detail;

const std::string &Funct::name() const {
    return rec_->name;
}
int Funct::owner() const {
    return rec_->owner;
}
bool Funct::uses_fp() const {
    return rec_->uses_fp;
}
bool Funct::reentrant() const {
    return rec_->reentrant;
}
void *Funct::arg() const {
    return rec_->arg;
}
std::string Funct::thread() const {
    return rec_->thread != nullptr ? rec_->thread->name : "";
}
std::uint64_t Funct::calls() const {
    return rec_->calls;
}
std::int64_t Funct::time_ns() const {
    return rec_->time_ns;
}
std::int64_t Funct::tmax_ns() const {
    return rec_->tmax_ns;
}
void Funct::reset_tmax() const {
    rec_->tmax_ns = 0;
}
void Funct::call(long period_ns) const {
    invoke(*rec_, period_ns);
}

Funct find_funct(const std::string &name) {
    auto &index = state().funct_index;
    auto it = index.find(name);
    return it == index.end() ? Funct() : Funct(it->second);
}

std::vector<Funct> functs() {
    std::vector<Funct> list;
    for (const auto &f : state().functs) {
        list.push_back(Funct(f.get()));
    }
    return list;
}

int new_thread(const std::string &name, std::int64_t period_ns) {
    if (name.empty() || name.size() > HAL_NAME_LEN) {
        return fail(-EINVAL, "thread name '" + name + "' must have 1 to 47 characters");
    }
    if (period_ns <= 0) {
        return fail(-EINVAL, "thread '" + name + "' needs a period above 0 ns");
    }
    if (find_thread(name) != nullptr) {
        return fail(-EEXIST, "thread '" + name + "' already exists");
    }
    state().threads.push_back(std::make_unique<ThreadRec>(ThreadRec{name, period_ns, 0, {}}));
    return 0;
}

int add_funct(const std::string &funct_name, const std::string &thread_name, int position) {
    auto it = state().funct_index.find(funct_name);
    if (it == state().funct_index.end()) {
        return fail(-ENOENT, "function '" + funct_name + "' does not exist");
    }
    ThreadRec *thread = find_thread(thread_name);
    if (thread == nullptr) {
        return fail(-ENOENT, "thread '" + thread_name + "' does not exist");
    }
    FunctRec *funct = it->second;
    if (funct->thread != nullptr && !funct->reentrant) {
        return fail(-EBUSY, "function '" + funct_name + "' is already in thread '" +
                                funct->thread->name + "'");
    }
    auto &list = thread->functs;
    if (position <= 0 || static_cast<std::size_t>(position) > list.size()) {
        list.push_back(funct);
    } else {
        list.insert(list.begin() + (position - 1), funct);
    }
    funct->thread = thread;
    return 0;
}

int remove_funct(const std::string &funct_name, const std::string &thread_name) {
    ThreadRec *thread = find_thread(thread_name);
    auto it = state().funct_index.find(funct_name);
    if (thread == nullptr || it == state().funct_index.end() || it->second->thread != thread) {
        return fail(-ENOENT,
                    "function '" + funct_name + "' is not in thread '" + thread_name + "'");
    }
    std::erase(thread->functs, it->second);
    it->second->thread = nullptr;
    return 0;
}

std::vector<ThreadInfo> threads() {
    std::vector<ThreadInfo> list;
    for (const auto &thread : state().threads) {
        ThreadInfo info{thread->name, thread->period_ns, thread->cycles, {}};
        for (const auto *f : thread->functs) {
            info.functs.push_back(f->name);
        }
        list.push_back(std::move(info));
    }
    return list;
}

int run_thread(const std::string &name, std::uint64_t periods) {
    ThreadRec *thread = find_thread(name);
    if (thread == nullptr) {
        return fail(-ENOENT, "thread '" + name + "' does not exist");
    }
    const long period = static_cast<long>(thread->period_ns);
    for (std::uint64_t i = 0; i < periods; ++i) {
        // Index, not iterator: a function may not change the list, but stay safe if a
        // module is unloaded between runs.
        for (std::size_t k = 0; k < thread->functs.size(); ++k) {
            invoke(*thread->functs[k], period);
        }
        thread->cycles++;
    }
    return 0;
}

void set_measure_time(bool on) {
    state().measure_time = on;
}

}  // namespace halhost

using halhost::Op;
using namespace halhost::detail;

extern "C" int hal_export_funct(const char *name, void (*funct)(void *, long), void *arg,
                                int uses_fp, int reentrant, int comp_id) {
    const std::string text = name != nullptr ? name : "";
    int code = 0;
    if (injected_failure(Op::ExportFunct, &code)) {
        record_call(Op::ExportFunct, text, code);
        return code;
    }
    auto &s = state();
    auto *comp = find_component(comp_id);
    int result = 0;
    if (text.empty() || text.size() > HAL_NAME_LEN || funct == nullptr || comp == nullptr ||
        comp->ready) {
        result = -EINVAL;
    } else if (s.funct_index.contains(text)) {
        result = -EEXIST;
    }
    if (result == 0) {
        auto rec = std::make_unique<FunctRec>(
            FunctRec{text, funct, arg, comp_id, uses_fp != 0, reentrant != 0, nullptr, 0, 0, 0});
        s.funct_index.emplace(text, rec.get());
        s.functs.push_back(std::move(rec));
    }
    record_call(Op::ExportFunct, text, result);
    return result;
}
