// Stand-in for Foundation's child processes (NSTask) and the file handles they are given
// (NSFileHandle, NSPipe), on posix_spawn.
//
// As Apple documents NSTask:
// - a task is configured (executable URL, arguments, standard output and error), then
//   launched once; its environment and working folder are the parent's own;
// - launchAndReturnError: reports a failure to start as an error object and false;
// - isRunning is true from a successful launch until the process has ended and was
//   reaped; terminate sends SIGTERM and does not wait;
// - waitUntilExit blocks until the process has ended; terminationStatus is its exit
//   status (or the number of the signal that ended it);
// - misuse raises an Objective-C exception, which ends the process: launching a task twice
//   or without an executable, terminate on a task never launched, terminationStatus while
//   the task runs or was never launched. The stand-in traps (abort with the message).
// Every launched process is reaped by the stand-in (one reaper per task), so no zombie
// stays and waitUntilExit never races with the reaping; the pid is signalled only while
// the process has not been reaped, so a terminate never reaches a reused pid.
// The child gets only its three standard descriptors; every other descriptor of the
// parent is closed in it.
//
// Thread-safe: a task may be launched, polled, terminated and waited for from any threads.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Foundation/NSBundle.h>
#include <Foundation/NSObject.h>

class NSError;

class NSFileHandle : public NSObject {
 public:
  // fileHandleWithNullDevice: reads give end of file, writes are dropped; a task given
  // it writes to the null device.
  static std::shared_ptr<NSFileHandle> fileHandleWithNullDevice();
  // A handle owning `fd` (closed with the handle when `closeOnDealloc`).
  NSFileHandle(int fd, bool closeOnDealloc) : fd_(fd), close_(closeOnDealloc) {}
  ~NSFileHandle() override;

  // The descriptor; -1 for the null device handle.
  int fileDescriptor() const { return fd_; }
  bool isNullDevice() const { return fd_ < 0; }
  // Reads what is available up to the end of file (blocking until then).
  std::string readDataToEndOfFile();
  void closeFile();

 private:
  int fd_;
  bool close_;
};

class NSPipe : public NSObject {
 public:
  // pipe: a new pipe; null when the system gives none (too many open files).
  static std::shared_ptr<NSPipe> pipe();
  const std::shared_ptr<NSFileHandle>& fileHandleForReading() const { return reading_; }
  const std::shared_ptr<NSFileHandle>& fileHandleForWriting() const { return writing_; }

  NSPipe(std::shared_ptr<NSFileHandle> reading, std::shared_ptr<NSFileHandle> writing)
      : reading_(std::move(reading)), writing_(std::move(writing)) {}

 private:
  std::shared_ptr<NSFileHandle> reading_;
  std::shared_ptr<NSFileHandle> writing_;
};

class NSTask : public NSObject {
 public:
  NSTask();
  ~NSTask() override;
  NSTask(const NSTask&) = delete;
  NSTask& operator=(const NSTask&) = delete;

  // Configuration, before the launch.
  void setExecutableURL(std::shared_ptr<NSURL> url);
  const std::shared_ptr<NSURL>& executableURL() const { return executableURL_; }
  void setArguments(std::vector<std::string> arguments);
  // A file handle or a pipe (whose writing end the child gets, and which the parent
  // closes after the launch, as Foundation does); none: the parent's own.
  void setStandardOutput(std::shared_ptr<NSFileHandle> handle);
  void setStandardOutput(std::shared_ptr<NSPipe> pipe);
  void setStandardError(std::shared_ptr<NSFileHandle> handle);
  void setStandardError(std::shared_ptr<NSPipe> pipe);

  // launchAndReturnError:. False with `*error` set (when `error` is not null) when the
  // process could not be started.
  bool launchAndReturnError(std::shared_ptr<NSError>* error);
  bool isRunning() const;
  void terminate();
  void waitUntilExit();
  int terminationStatus() const;
  pid_t processIdentifier() const;  // 0 before the launch

 private:
  struct Output {
    std::shared_ptr<NSFileHandle> handle;
    std::shared_ptr<NSPipe> pipe;
  };
  struct Process;  // the launched process, shared with its reaper

  std::shared_ptr<NSURL> executableURL_;
  std::vector<std::string> arguments_;
  Output standardOutput_;
  Output standardError_;
  mutable std::mutex mutex_;
  std::shared_ptr<Process> process_;  // under mutex_; set once by the launch
};
