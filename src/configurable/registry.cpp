/*
 * Keeps the settings records in a lock-free linked list and offers walks over it. A Registration
 * object links in the node it owns; all_schemas, all_values and set_value then go through
 * entries(), which copies and sorts the list on each call, and use the function pointers of the
 * records they get.
 */
#include "configurable/registry.hpp"

#include <algorithm>

namespace ravlin::configurable {

namespace {
constinit Registry g_registry;

// RavlinEnvSettings ranks 0 and UserPreferences 1. An unlisted name gets the array's size, 2, so
// such names tie and the stable sort keeps them newest first.
std::size_t rank_of(std::string_view name) {
  const auto it = std::find(kWalkOrder.begin(), kWalkOrder.end(), name);
  return static_cast<std::size_t>(it - kWalkOrder.begin());
}
}  // namespace

Registry& registry() { return g_registry; }

// The node must stay alive as long as the registry is read, and be added only once: linking it
// again would close the list into a loop.
void Registry::add(RegistryNode& node) {
  RegistryNode* head = head_.load(std::memory_order_relaxed);
  // A failed exchange reloads head, so next is set again on each try. The release order pairs with
  // the acquire load in entries(), so a reader that reaches a node also sees its fields filled in.
  do {
    node.next = head;
  } while (!head_.compare_exchange_weak(head, &node, std::memory_order_release, std::memory_order_relaxed));
}

std::vector<const ConfigurableMeta*> Registry::entries() const {
  std::vector<const ConfigurableMeta*> out;
  for (const RegistryNode* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next) out.push_back(n->meta);
  // The list holds the newest entry first; the fixed order goes before that.
  std::stable_sort(out.begin(), out.end(), [](const ConfigurableMeta* a, const ConfigurableMeta* b) {
    return rank_of(a->name) < rank_of(b->name);
  });
  return out;
}

const ConfigurableMeta* Registry::find(std::string_view name) const {
  for (const ConfigurableMeta* meta : entries())
    if (meta->name == name) return meta;
  return nullptr;
}

Registration::Registration(const ConfigurableMeta& meta) : node_{&meta, nullptr} { registry().add(node_); }

std::vector<ConfigurableSchema> all_schemas(const Registry& reg) {
  std::vector<ConfigurableSchema> out;
  for (const ConfigurableMeta* meta : reg.entries()) out.push_back(meta->schema());
  return out;
}

Result<nlohmann::json> all_values(const platform::AppHandle& app, const Registry& reg) {
  nlohmann::json out = nlohmann::json::object();
  for (const ConfigurableMeta* meta : reg.entries()) out[std::string(meta->name)] = TRY(meta->load(app));
  return out;
}

Result<void> set_value(const platform::AppHandle& app, std::string_view name, const nlohmann::json& value,
                       const Registry& reg) {
  const ConfigurableMeta* meta = reg.find(name);
  if (meta == nullptr) return fail("dev_config_set: unknown configurable: {}", name);
  return meta->set(app, value);
}

}  // namespace ravlin::configurable
