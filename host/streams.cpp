// Streams: FIFOs of samples between a component and a program (sampler and halsampler,
// halstreamer and streamer), each made once with all its room, so that reading and
// writing in a thread allocate nothing.
#include <hal.h>

#include <cerrno>
#include <cstring>

#include "state.h"

namespace halhost {
namespace detail {

// Implements fixed-size sample queues that are found by an integer key. hal_stream_create puts a
// StreamRec into the shared state's list, which owns it, and stores a plain pointer to it in the
// handle's fifo field; the other hal_stream functions turn that field back into the record. The
// component side reads and writes through such handles, while take_sample and put_sample reach the
// same record by key and convert to and from doubles. Both sides end in push and pop, which check
// nothing, so their callers must first rule out a full or an empty queue.
struct StreamRec {
    int key;
    int owner;
    // One lower-case letter per value of a sample; its length is the stride in values.
    std::string types;
    std::size_t depth;
    std::vector<hal_stream_data> values;  // depth samples of types.size() values
    // Parallel to the slots: the number each stored sample was given.
    std::vector<unsigned> numbers;
    std::size_t first = 0;  // the oldest sample's slot
    // Samples held. Keeping a count instead of an end index tells full (count == depth) from
    // empty, where both ends fall on the same slot.
    std::size_t count = 0;
    unsigned written = 0;  // the next sample's number
    // Raised by hal_stream_write only; a put_sample refused by a full queue is not counted.
    int overruns = 0;
    int underruns = 0;
};

namespace {

StreamRec *stream_of(const hal_stream_t *stream) {
    // A handle that is detached or destroyed has a null fifo, which gives null here as well.
    return stream == nullptr ? nullptr : reinterpret_cast<StreamRec *>(stream->fifo);
}

// At most one record can match, as hal_stream_create refuses a key in use.
StreamRec *stream_with_key(int key) {
    for (auto &rec : state().streams) {
        if (rec->key == key) {
            return rec.get();
        }
    }
    return nullptr;
}

hal_type_t type_of(char letter) {
    switch (letter) {
        case 'b':
            return HAL_BIT;
        case 'f':
            return HAL_FLOAT;
        case 's':
            return HAL_S32;
        case 'u':
            return HAL_U32;
        default:
            return HAL_TYPE_UNINITIALIZED;
    }
}

// The type string in lower case; empty when it is not one.
std::string types_of(const char *text) {
    // "BFs" gives "bfs". One unknown letter rejects the whole string, and null text gives the same
    // empty result as a string with no letters.
    std::string types;
    for (const char *c = text; c != nullptr && *c != '\0'; ++c) {
        const char letter = static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
        if (type_of(letter) == HAL_TYPE_UNINITIALIZED) {
            return {};
        }
        types += letter;
    }
    return types.size() <= HAL_STREAM_MAX_PINS ? types : std::string();
}

double as_double(const hal_stream_data &value, char type) {
    switch (type) {
        case 'b':
            return value.b ? 1.0 : 0.0;
        case 's':
            return value.s;
        case 'u':
            return value.u;
        default:
            return value.f;
    }
}

hal_stream_data from_double(double value, char type) {
    hal_stream_data data{};
    switch (type) {
        case 'b':
            data.b = value != 0.0;
            break;
        case 's':
            data.s = static_cast<std::int32_t>(value);
            break;
        case 'u':
            data.u = static_cast<std::uint32_t>(value);
            break;
        default:
            data.f = value;
    }
    return data;
}

void push(StreamRec &rec, const hal_stream_data *sample) {
    // Wraps past the end: with depth 4, first 3 and count 2 the held slots are 3 and 0, and the
    // new one is 5 % 4 = 1. Needs count < depth, or the oldest sample would be overwritten.
    const std::size_t slot = (rec.first + rec.count) % rec.depth;
    // Samples lie one after another in a flat array: with three types, slot 1 starts at index 3.
    std::memcpy(&rec.values[slot * rec.types.size()], sample,
                rec.types.size() * sizeof(hal_stream_data));
    // Only stored samples use up a number, so a refused write leaves no gap in the numbering.
    // Being unsigned, the counter wraps to 0.
    rec.numbers[slot] = rec.written++;
    ++rec.count;
}

// sample must have room for one value per type letter; number may be null when the caller does not
// want it.
void pop(StreamRec &rec, hal_stream_data *sample, unsigned *number) {
    std::memcpy(sample, &rec.values[rec.first * rec.types.size()],
                rec.types.size() * sizeof(hal_stream_data));
    if (number != nullptr) {
        *number = rec.numbers[rec.first];
    }
    rec.first = (rec.first + 1) % rec.depth;
    --rec.count;
}

}  // namespace

// Defined where StreamRec is complete, so that code knowing only its declaration can still hold
// owning pointers to it.
void StreamDeleter::operator()(StreamRec *rec) const {
    delete rec;
}

// Samples not yet read go with the records.
void release_streams_of(int owner) {
    std::erase_if(state().streams, [&](const auto &rec) { return rec->owner == owner; });
}

}  // namespace detail

std::vector<StreamInfo> streams() {
    std::vector<StreamInfo> list;
    for (const auto &rec : detail::state().streams) {
        const auto *comp = detail::find_component(rec->owner);
        list.push_back(StreamInfo{rec->key, comp != nullptr ? comp->name : "", rec->types});
    }
    return list;
}

// On false neither *values nor *number is touched. Unlike hal_stream_read, finding the queue empty
// does not count as an underrun.
bool take_sample(int key, std::vector<double> *values, unsigned *number) {
    auto *rec = detail::stream_with_key(key);
    if (rec == nullptr || rec->count == 0) {
        return false;
    }
    // Large enough for any stream, since types_of rejects strings longer than HAL_STREAM_MAX_PINS.
    hal_stream_data sample[HAL_STREAM_MAX_PINS];
    detail::pop(*rec, sample, number);
    values->clear();
    for (std::size_t i = 0; i < rec->types.size(); ++i) {
        values->push_back(detail::as_double(sample[i], rec->types[i]));
    }
    return true;
}

bool put_sample(int key, const std::vector<double> &values) {
    auto *rec = detail::stream_with_key(key);
    // The size must match exactly: the loop below reads one value per type letter.
    if (rec == nullptr || rec->count == rec->depth || values.size() != rec->types.size()) {
        return false;
    }
    hal_stream_data sample[HAL_STREAM_MAX_PINS];
    for (std::size_t i = 0; i < rec->types.size(); ++i) {
        sample[i] = detail::from_double(values[i], rec->types[i]);
    }
    detail::push(*rec, sample);
    return true;
}

}  // namespace halhost

using halhost::detail::stream_of;
using halhost::detail::StreamRec;

extern "C" int hal_stream_create(hal_stream_t *stream, int comp, int key, int depth,
                                 const char *typestring) {
    const std::string types = halhost::detail::types_of(typestring);
    if (stream == nullptr || types.empty() || depth <= 0 ||
        halhost::detail::find_component(comp) == nullptr) {
        return -EINVAL;
    }
    if (halhost::detail::stream_with_key(key) != nullptr) {
        return -EEXIST;
    }
    const auto size = static_cast<std::size_t>(depth);
    // All room is taken here, zero-filled, so that push and pop only copy.
    std::unique_ptr<StreamRec, halhost::detail::StreamDeleter> rec(
        new StreamRec{key, comp, types, size, std::vector<hal_stream_data>(size * types.size()),
                      std::vector<unsigned>(size)});
    stream->comp_id = comp;
    stream->shmem_id = key;
    // Taken before the move below, which leaves rec null. The pointer stays good when the list
    // grows, because the list moves its owning pointers and not the records.
    stream->fifo = reinterpret_cast<hal_stream_shm *>(rec.get());
    halhost::detail::state().streams.push_back(std::move(rec));
    return 0;
}

extern "C" void hal_stream_destroy(hal_stream_t *stream) {
    if (StreamRec *rec = stream_of(stream)) {
        // Matched by address, so a handle without a record removes nothing. Dropping the list
        // entry deletes the record.
        std::erase_if(halhost::detail::state().streams,
                      [&](const auto &held) { return held.get() == rec; });
        stream->fifo = nullptr;
    }
}

extern "C" int hal_stream_attach(hal_stream_t *stream, int comp, int key, const char *typestring) {
    StreamRec *rec = halhost::detail::stream_with_key(key);
    if (stream == nullptr || rec == nullptr) {
        return -ENOENT;
    }
    // Null accepts whatever types the stream has. Otherwise case does not matter, so "FB" matches
    // "fb"; an invalid string comes back empty and can never match, as no stream has empty types.
    if (typestring != nullptr && halhost::detail::types_of(typestring) != rec->types) {
        return -EINVAL;
    }
    stream->comp_id = comp;
    stream->shmem_id = key;
    stream->fifo = reinterpret_cast<hal_stream_shm *>(rec);
    return 0;
}

// Lets go of the record without deleting it: the samples stay for others using the key. A second
// detach finds fifo null and gets -EINVAL.
extern "C" int hal_stream_detach(hal_stream_t *stream) {
    if (stream == nullptr || stream->fifo == nullptr) {
        return -EINVAL;
    }
    stream->fifo = nullptr;
    return 0;
}

extern "C" int hal_stream_element_count(hal_stream_t *stream) {
    const StreamRec *rec = stream_of(stream);
    return rec == nullptr ? 0 : static_cast<int>(rec->types.size());
}

extern "C" hal_type_t hal_stream_element_type(hal_stream_t *stream, int idx) {
    const StreamRec *rec = stream_of(stream);
    // A negative idx must be refused before the cast, which would turn it into a huge unsigned
    // number.
    if (rec == nullptr || idx < 0 || static_cast<std::size_t>(idx) >= rec->types.size()) {
        return HAL_TYPE_UNINITIALIZED;
    }
    return halhost::detail::type_of(rec->types[static_cast<std::size_t>(idx)]);
}

extern "C" int hal_stream_read(hal_stream_t *stream, union hal_stream_data *buf,
                               unsigned *sampleno) {
    StreamRec *rec = stream_of(stream);
    if (rec == nullptr || buf == nullptr) {
        return -EINVAL;
    }
    // An empty queue leaves buf and *sampleno as they were and is counted. Asking
    // hal_stream_readable first avoids the count.
    if (rec->count == 0) {
        ++rec->underruns;
        return -EAGAIN;
    }
    halhost::detail::pop(*rec, buf, sampleno);
    return 0;
}

extern "C" bool hal_stream_readable(hal_stream_t *stream) {
    const StreamRec *rec = stream_of(stream);
    return rec != nullptr && rec->count > 0;
}

// The number of samples waiting now, not the capacity; hal_stream_maxdepth gives that.
extern "C" int hal_stream_depth(hal_stream_t *stream) {
    const StreamRec *rec = stream_of(stream);
    return rec == nullptr ? 0 : static_cast<int>(rec->count);
}

extern "C" int hal_stream_maxdepth(hal_stream_t *stream) {
    const StreamRec *rec = stream_of(stream);
    return rec == nullptr ? 0 : static_cast<int>(rec->depth);
}

extern "C" int hal_stream_num_underruns(hal_stream_t *stream) {
    const StreamRec *rec = stream_of(stream);
    return rec == nullptr ? 0 : rec->underruns;
}

extern "C" int hal_stream_num_overruns(hal_stream_t *stream) {
    const StreamRec *rec = stream_of(stream);
    return rec == nullptr ? 0 : rec->overruns;
}

extern "C" int hal_stream_write(hal_stream_t *stream, union hal_stream_data *buf) {
    StreamRec *rec = stream_of(stream);
    if (rec == nullptr || buf == nullptr) {
        return -EINVAL;
    }
    // When full, the new sample is dropped and the older ones stay. The reader sees unbroken
    // numbers, so the overrun count is what shows the loss.
    if (rec->count == rec->depth) {
        ++rec->overruns;
        return -ENOSPC;
    }
    halhost::detail::push(*rec, buf);
    return 0;
}

extern "C" bool hal_stream_writable(hal_stream_t *stream) {
    const StreamRec *rec = stream_of(stream);
    return rec != nullptr && rec->count < rec->depth;
}
