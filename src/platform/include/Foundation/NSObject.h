// The root of the Foundation stand-in's object classes and its integer types.
#pragma once

typedef long NSInteger;
typedef unsigned long NSUInteger;

// Root of the platform object classes. Objects are held through std::shared_ptr (strong
// references) and std::weak_ptr (weak ones).
class NSObject {
 public:
  virtual ~NSObject() = default;
};
