// AppContext: the application's state as the floor sees it, which is not at
// all. Every call carries it to its command, but only the top of the
// program, which assembles the command table and sees every area, knows
// what it holds: it derives the one concrete state from this class and
// casts back to it. The areas in between pass it on untouched.
#pragma once

namespace pelorix {

class AppContext {
 public:
  AppContext() = default;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;
  // Virtual so that debug builds can check the cast back.
  virtual ~AppContext() = default;
};

}  // namespace pelorix
