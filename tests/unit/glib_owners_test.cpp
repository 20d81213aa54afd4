#include "platform/glib_owners.h"

#include <gtest/gtest.h>

namespace vl::platform {
namespace {

// Whether the object is still alive once its owner has gone.
struct Watched {
  GObject* object = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
  gpointer alive = object;
  Watched() { g_object_add_weak_pointer(object, &alive); }
};

TEST(GlibOwnersTest, OwnersDropExactlyTheReferenceTheyHold) {
  Watched only;
  { GObjectPtr<GObject> owner(only.object); }
  EXPECT_EQ(only.alive, nullptr);

  Watched shared;
  g_object_ref(shared.object);
  { GObjectPtr<GObject> owner(shared.object); }
  ASSERT_NE(shared.alive, nullptr);
  { GObjectPtr<GObject> last(shared.object); }
  EXPECT_EQ(shared.alive, nullptr);

  Watched first, second;
  GList* list = g_list_append(g_list_append(nullptr, first.object), second.object);
  { GObjectListPtr owner(list); }
  EXPECT_EQ(first.alive, nullptr);
  EXPECT_EQ(second.alive, nullptr);

  { GObjectPtr<GObject> empty; }  // owns nothing, frees nothing
}

}  // namespace
}  // namespace vl::platform
