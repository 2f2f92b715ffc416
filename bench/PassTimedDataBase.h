#pragma once
// A write database that times each drain pass of its add queue (the time it holds "DataBase").
#include <chrono>
#include <cstdint>
#include <vector>

#include "HDB/Write/THDBWriteDataBase.h"

namespace BenchSupport {

class PassTimedDataBase : public HDB::TPWriteDataBase {
 public:
  using TPWriteDataBase::TPWriteDataBase;

  std::vector<double> passMicroseconds;  // database thread; read once the thread has ended

 protected:
  int DoAddValues(bool all) override {
    const auto start = std::chrono::steady_clock::now();
    const int result = TPWriteDataBase::DoAddValues(all);
    passMicroseconds.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return result;
  }
};

}  // namespace BenchSupport
