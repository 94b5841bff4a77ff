// The simulated sources in the DaSource contract suite. The target records
// are the table of where the sources are specified to differ.

#include "contract.h"
#include "da/loadsim.h"
#include "da/sim.h"

namespace korvo::testing_contract {
namespace {

// The simulator's record. The fields it leaves at their defaults still apply: the unknown-group
// text, the Com kind and code of an unknown browse, and no write refusal. Writes are expected to
// succeed on writable_id and to fail on a bad handle with a Com error that carries the same
// handle-invalid text as a bad read.
DaContractTarget sim_target() {
  DaContractTarget t;
  t.name = "SimDaSource";
  t.make = [] { return std::make_unique<SimDaSource>(); };
  t.description = "simulator";
  t.readable_ids = {"Dynamic.Counter", "Static.Double"};
  t.unknown_id = "Dynamic.Nothing";
  t.leaf_path = {"Dynamic"};
  t.leaf_in_path = "Dynamic.Counter";
  t.root_branch = "Static";
  t.query_organization_needs_connection = true;
  t.empty_lists_need_connection = true;
  t.connect_resets_browse_position = false;
  t.bad_read_handle_text = "The value of the handle is invalid";
  t.writable_id = "Static.Int16";
  t.bad_handle_write = DaError::com(0xC0040001u, "write", "The value of the handle is invalid");
  return t;
}

// The load simulator's record, built from the four constructor arguments as given. Its description
// names 40 tags, so it has to match what describe() reports for these arguments.
DaContractTarget loadsim_target() {
  DaContractTarget t;
  t.name = "LoadSimDaSource";
  t.make = [] { return std::make_unique<LoadSimDaSource>(40, 4, 60, 10); };
  t.description = "load simulator (40 tags)";
  t.readable_ids = {"/HSI/Controller - NDB_E000PK0000/30FV0000/PV/Value",
                    "/HSI/Controller - NDB_E000PK0000/30PT0000/device_specific_status_1/Value"};
  // This id differs from readable_ids[0] only in the case of its last segment, so the contract
  // expects the source not to know it.
  t.unknown_id = "/HSI/Controller - NDB_E000PK0000/30FV0000/PV/value";
  t.leaf_path = {"HSI", "Controller - NDB_E000PK0000", "30FV0000", "PV"};
  // This is set after readable_ids because it reuses the first of them, which lies in the folder
  // that leaf_path reaches.
  t.leaf_in_path = t.readable_ids[0];
  t.root_branch = "HSI";
  t.query_organization_needs_connection = false;
  t.empty_lists_need_connection = true;
  t.connect_resets_browse_position = true;
  t.bad_read_handle_text = "invalid handle";
  // A write refusal is set, so writable_id and bad_handle_write stay empty, and the suite expects
  // this error from every write, whether or not the source is connected.
  t.write_refusal = DaError::unsupported("the load simulator is read-only");
  return t;
}

// Each record becomes one instantiation, and target_name turns the record's name into the
// test-name suffix.
INSTANTIATE_TEST_SUITE_P(Simulators, DaSourceContract,
                         ::testing::Values(sim_target(), loadsim_target()), target_name);

}  // namespace
}  // namespace korvo::testing_contract
