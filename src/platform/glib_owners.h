#pragma once
// RAII owners of GLib and GObject handles, for every platform file that holds one.
#include <memory>

#include <glib-object.h>

namespace vl::platform {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
// Holds one reference of a GObject (a widget, a stream, a proxy).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
// A string (or other block) that GLib allocated for the caller.
using GCharPtr = std::unique_ptr<char, GFree>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GHashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;

struct GObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
// A list that holds one reference of each of its objects.
using GObjectListPtr = std::unique_ptr<GList, GObjectListFree>;

}  // namespace vl::platform
