// Stand-in for the part of Combine that observable objects use: an object whose published
// properties tell their observers before every change (`objectWillChange`), which is how a
// declarative view learns that it must be laid out again.
//
// Contract: `send` calls every live subscriber synchronously, on the calling thread, in the
// order they subscribed; the observed object's properties still hold their old values
// during the calls. A subscription lasts while its AnyCancellable lives (or until `cancel`).
// Subscribing and cancelling are thread-safe; no lock is held while subscribers run, so a
// subscriber may subscribe or cancel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class AnyCancellable {
 public:
  AnyCancellable() = default;
  explicit AnyCancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  AnyCancellable(AnyCancellable&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  AnyCancellable& operator=(AnyCancellable&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  AnyCancellable(const AnyCancellable&) = delete;
  AnyCancellable& operator=(const AnyCancellable&) = delete;
  ~AnyCancellable() { cancel(); }

  void cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

// The publisher of an observable object's will-change events.
class ObservableObjectPublisher {
 public:
  // `subscriber` runs at every `send` until the returned value is destroyed or cancelled.
  // The publisher must outlive the returned value's cancel (true for an object's own
  // publisher held by a view that also holds the object).
  [[nodiscard]] AnyCancellable sink(std::function<void()> subscriber) {
    auto entry = std::make_shared<Entry>(Entry{std::move(subscriber)});
    {
      std::lock_guard<std::mutex> lock(*mutex_);
      entries_.push_back(entry);
    }
    std::weak_ptr<std::mutex> weak_mutex = mutex_;
    return AnyCancellable([this, weak_mutex, entry] {
      std::shared_ptr<std::mutex> mutex = weak_mutex.lock();
      if (!mutex) return;
      std::lock_guard<std::mutex> lock(*mutex);
      std::erase(entries_, entry);
    });
  }

  void send() {
    std::vector<std::shared_ptr<Entry>> now;
    {
      std::lock_guard<std::mutex> lock(*mutex_);
      now = entries_;
    }
    for (const auto& entry : now) entry->subscriber();
  }

 private:
  struct Entry {
    std::function<void()> subscriber;
  };
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Base of a class with published properties. A published property's setter calls
// `objectWillChange().send()` first and then stores the value.
class ObservableObject {
 public:
  virtual ~ObservableObject() = default;
  ObservableObjectPublisher& objectWillChange() { return objectWillChange_; }

 private:
  ObservableObjectPublisher objectWillChange_;
};
