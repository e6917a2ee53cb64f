// A config item write of a server store held back on its way (the store's
// hold_next_config_write_for_testing) and delivered later, as a slow network would: before the
// keystore's next operation it lands; after it, it must never land, since the keystore ends the
// connection it gave up before using another one. Both orders, for a store type with that seam.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/keystore.h"

namespace vorlix_test {

template <typename Store>
void ExpectHeldConfigWriteNeverOvertakesTheNextOperation(
    const std::function<std::unique_ptr<Store>()>& make) {
  for (const bool before_next : {true, false}) {
    SCOPED_TRACE(before_next ? "delivered before the next operation"
                             : "delivered after the next operation");
    auto store = make();
    const std::string name = "held.vvs";
    const std::vector<unsigned char> old_value = {'o', 'l', 'd'};
    const std::vector<unsigned char> late_value = {'l', 'a', 't', 'e'};
    store->PushConfigItem(name, old_value.data(), old_value.size());
    std::function<bool()> deliver;
    store->hold_next_config_write_for_testing(
        name, [&](std::function<bool()> send) { deliver = std::move(send); });
    EXPECT_THROW(store->PushConfigItem(name, late_value.data(), late_value.size()),
                 std::runtime_error);
    ASSERT_TRUE(deliver) << "the write was not held";
    if (before_next) EXPECT_TRUE(deliver());
    const auto stored = store->LoadConfigItem(name);
    const std::vector<unsigned char> read(stored.data(), stored.data() + stored.size());
    EXPECT_EQ(read, before_next ? late_value : old_value);
    if (!before_next) {
      EXPECT_FALSE(deliver()) << "the write landed after the read";
      const auto again = store->LoadConfigItem(name);
      EXPECT_EQ(std::vector<unsigned char>(again.data(), again.data() + again.size()), old_value);
    }
  }
}

}  // namespace vorlix_test
