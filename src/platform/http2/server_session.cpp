// libnghttp2 glue for the server side: our SETTINGS, the header-list limit counted in our
// header callback, a token bucket for client resets, and body data from a BodySource, read
// straight into the output behind each DATA frame header (NGHTTP2_DATA_FLAG_NO_COPY).
#include "platform/http2/server_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

namespace http2 {

std::span<std::uint8_t> OutputBuffer::grow(std::size_t count) {
  if (capacity_ - size_ < count) {
    constexpr std::size_t kFirstCapacity = 16 * 1024;
    const std::size_t capacity = std::max({size_ + count, capacity_ * 2, kFirstCapacity});
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }
  const std::span<std::uint8_t> room(bytes_.get() + size_, count);
  size_ += count;
  return room;
}

void OutputBuffer::release() {
  if (size_ != 0) return;
  bytes_.reset();
  capacity_ = 0;
}

const std::string* Request::find(std::string_view name) const {
  for (const Header& header : headers) {
    if (header.name == name) return &header.value;
  }
  return nullptr;
}

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

struct Stream {
  Request request;
  std::size_t header_bytes = 0;
  std::uint64_t body_received = 0;
  bool oversized = false;
  bool answered = false;
  bool expired = false;      // reset for being past its time
  bool stop_sender = false;  // answered before its body ended: reset once the answer is out
  TimePoint due;             // of the head, then of the body, while not answered
  TimePoint progress;        // the last DATA frame of the answer (or the answer itself)
  BodySource body;
  std::uint64_t body_sent = 0;  // body bytes already put in DATA frames

  bool answer_under_way() const { return answered && body.read && body_sent < body.length; }
};

// HPACK counts each field as name + value + 32 towards the header-list size.
constexpr std::size_t kFieldOverhead = 32;

Request refused_request(unsigned status) {
  Request request;
  request.refused = status;
  return request;
}

std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

}  // namespace

struct ServerSession::Impl {
  SessionLimits limits;
  OnRequest on_request;
  Clock clock;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, Stream> streams;
  double reset_tokens = 0;
  std::chrono::steady_clock::time_point refilled;
  bool ended_for_resets = false;
  // Where DATA frames go while collect_output runs, when to pause, and its time.
  OutputBuffer* sink = nullptr;
  std::size_t budget = 0;
  TimePoint collected_at;  // of the collect_output under way
  TimePoint activity;
  TimePoint progress;

  // When `entry` falls due; max when nothing is awaited of it.
  TimePoint due_of(const Stream& entry) const {
    if (entry.expired) return TimePoint::max();
    if (!entry.answered) return entry.due;
    if (entry.answer_under_way()) return entry.progress + limits.stall_timeout;
    return TimePoint::max();
  }

  Stream* stream(std::int32_t id) {
    auto found = streams.find(id);
    return found == streams.end() ? nullptr : &found->second;
  }

  // One client reset: take a token, refilled at the configured rate; none left ends the
  // session with ENHANCE_YOUR_CALM.
  void count_reset() {
    const auto now = clock();
    const std::chrono::duration<double> elapsed = now - refilled;
    refilled = now;
    reset_tokens = std::min<double>(limits.reset_burst,
                                    reset_tokens + elapsed.count() * limits.resets_per_second);
    if (reset_tokens >= 1) {
      reset_tokens -= 1;
      return;
    }
    if (!ended_for_resets) {
      ended_for_resets = true;
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    }
  }

  void request_complete(std::int32_t id, Stream& entry) {
    if (entry.answered || entry.expired) return;
    if (entry.oversized) entry.request = refused_request(431);
    on_request(id, entry.request);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Stream& entry = self->streams.try_emplace(frame->hd.stream_id).first->second;
      entry.request.headers.reserve(8);
      entry.due = self->clock() + self->limits.head_deadline;
    }
    return 0;
  }

  // Body bytes are dropped; past the limit the request is answered 413 at once and the
  // client asked to stop sending (RST_STREAM NO_ERROR after the answer).
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t*,
                           std::size_t length, void* user) {
    auto* self = static_cast<Impl*>(user);
    Stream* entry = self->stream(id);
    if (entry == nullptr) return 0;
    if (length > 0) self->progress = self->clock();
    entry->body_received += length;
    if (entry->body_received > self->limits.body_limit && !entry->answered && !entry->expired) {
      entry->request = refused_request(413);
      entry->stop_sender = true;
      self->on_request(id, entry->request);
    }
    return 0;
  }

  // A reset queued with the answer would drop the answer: it follows once the answer is sent.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Stream* entry = static_cast<Impl*>(user)->stream(frame->hd.stream_id);
    if (entry != nullptr && entry->stop_sender && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
      entry->stop_sender = false;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    Stream* entry = self->stream(frame->hd.stream_id);
    if (entry == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
    entry->header_bytes += name_length + value_length + kFieldOverhead;
    if (entry->header_bytes > self->limits.max_header_list) {
      // Past the limit: keep nothing more and answer 431 once the request is complete.
      entry->oversized = true;
      entry->request = {};
      return 0;
    }
    if (entry->oversized) return 0;
    const std::string_view field = view(name, name_length);
    std::string text(view(value, value_length));
    if (field == ":method") {
      entry->request.method = std::move(text);
    } else if (field == ":path") {
      entry->request.path = std::move(text);
    } else if (field == ":authority") {
      entry->request.authority = std::move(text);
    } else if (!field.empty() && field.front() != ':') {
      entry->request.headers.push_back({std::string(field), std::move(text)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      self->count_reset();
      return 0;
    }
    Stream* entry = self->stream(frame->hd.stream_id);
    if (entry == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->activity = self->clock();
      entry->due = self->activity + self->limits.body_deadline;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self->request_complete(frame->hd.stream_id, *entry);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    static_cast<Impl*>(user)->streams.erase(id);
    return 0;
  }

  // Sizes the next DATA frame; its bytes are read in send_data.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    const auto* entry = static_cast<const Stream*>(source->ptr);
    const std::uint64_t left = entry->body.length - entry->body_sent;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (count == left) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }

  // One whole DATA frame into the sink: its header, then the body bytes (no padding: the
  // session has no padding callback). A body that can't be read takes its frame back out,
  // and nghttp2 resets the stream.
  static int send_data(nghttp2_session*, nghttp2_frame*, const std::uint8_t* header,
                       std::size_t length, nghttp2_data_source* source, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto* entry = static_cast<Stream*>(source->ptr);
    OutputBuffer& out = *self->sink;
    constexpr std::size_t kFrameHeader = 9;
    const std::size_t start = out.size();
    const auto room = out.grow(kFrameHeader + length);
    std::memcpy(room.data(), header, kFrameHeader);
    if (!entry->body.read(entry->body_sent, room.subspan(kFrameHeader))) {
      out.truncate(start);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    entry->body_sent += length;
    entry->progress = self->collected_at;
    self->activity = self->collected_at;
    self->progress = self->collected_at;
    return out.size() >= self->budget ? NGHTTP2_ERR_PAUSE : 0;
  }
};

ServerSession::ServerSession(SessionLimits limits, OnRequest on_request, Clock clock)
    : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->on_request = std::move(on_request);
  impl_->clock = std::move(clock);
  impl_->reset_tokens = limits.reset_burst;
  impl_->refilled = impl_->clock();
  impl_->activity = impl_->refilled;
  impl_->progress = impl_->refilled;

  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    throw std::runtime_error("nghttp2 callbacks");
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Impl::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Impl::on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, Impl::send_data);
  const int created = nghttp2_session_server_new(&impl_->session, callbacks, impl_.get());
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) throw std::runtime_error("nghttp2 session");

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.max_header_list)},
  };
  if (nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, 2) != 0) {
    nghttp2_session_del(impl_->session);
    throw std::runtime_error("nghttp2 settings");
  }
}

ServerSession::~ServerSession() {
  nghttp2_session_del(impl_->session);
}

bool ServerSession::receive(std::span<const std::uint8_t> bytes) {
  const ssize_t used = nghttp2_session_mem_recv(impl_->session, bytes.data(), bytes.size());
  return used >= 0 && static_cast<std::size_t>(used) == bytes.size();
}

bool ServerSession::collect_output(OutputBuffer& out, std::size_t budget) {
  impl_->sink = &out;
  impl_->budget = budget;
  impl_->collected_at = impl_->clock();
  // DATA frames land in `out` from send_data; mem_send returns the other frames, and nothing
  // once done or paused at the budget.
  ssize_t length = 1;
  while (length > 0 && out.size() < budget) {
    const std::uint8_t* data = nullptr;
    length = nghttp2_session_mem_send(impl_->session, &data);
    if (length > 0) {
      std::memcpy(out.grow(static_cast<std::size_t>(length)).data(), data,
                  static_cast<std::size_t>(length));
    }
  }
  impl_->sink = nullptr;
  return length >= 0;
}

bool ServerSession::wants_read() const {
  return nghttp2_session_want_read(impl_->session) != 0;
}

bool ServerSession::wants_write() const {
  return nghttp2_session_want_write(impl_->session) != 0;
}

void ServerSession::respond(std::int32_t stream, const Response& response, BodySource body) {
  Stream* entry = impl_->stream(stream);
  if (entry == nullptr || entry->answered) return;
  entry->answered = true;
  entry->progress = impl_->clock();
  entry->body = std::move(body);
  const bool has_body = entry->body.read && entry->body.length > 0;

  char status[8];
  const auto status_end = std::to_chars(status, status + sizeof status, response.status).ptr;
  boost::container::small_vector<nghttp2_nv, 16> fields;
  const auto add = [&fields](std::string_view name, std::string_view value) {
    fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", {status, static_cast<std::size_t>(status_end - status)});
  for (const Field& field : response.fields) add(field.name, field.value);

  nghttp2_data_provider provider{};
  provider.source.ptr = entry;  // map nodes stay put until the stream closes
  provider.read_callback = Impl::read_body;
  nghttp2_submit_response(impl_->session, stream, fields.data(), fields.size(),
                          has_body ? &provider : nullptr);
}

void ServerSession::shutdown() {
  nghttp2_submit_goaway(impl_->session, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(impl_->session), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

std::size_t ServerSession::open_streams() const {
  return impl_->streams.size();
}

bool ServerSession::ended_for_resets() const {
  return impl_->ended_for_resets;
}

TimePoint ServerSession::expire_streams(TimePoint now) {
  TimePoint next = TimePoint::max();
  for (auto& [id, entry] : impl_->streams) {
    const TimePoint due = impl_->due_of(entry);
    if (due == TimePoint::max()) continue;
    if (due > now) {
      next = std::min(next, due);
      continue;
    }
    entry.expired = true;
    nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  return next;
}

TimePoint ServerSession::next_stream_due() const {
  TimePoint next = TimePoint::max();
  for (const auto& [id, entry] : impl_->streams) next = std::min(next, impl_->due_of(entry));
  return next;
}

void ServerSession::count_progress(TimePoint now) {
  for (auto& [id, entry] : impl_->streams) {
    if (entry.answer_under_way()) entry.progress = now;
  }
}

TimePoint ServerSession::last_activity() const {
  return impl_->activity;
}

TimePoint ServerSession::last_progress() const {
  return impl_->progress;
}

}  // namespace http2
