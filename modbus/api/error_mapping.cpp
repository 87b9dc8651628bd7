/*
 * Turns an exception that escaped a route into a reply by rethrowing it and catching it against a
 * fixed list of kinds, each mapped to a status and, for known kinds, the JSON failure envelope
 * from _fail. A handler also takes any kind derived from its type, so the order of the handlers
 * decides which reply a derived kind gets. Fault lists are rendered by one helper.
 */
#include "api/error_mapping.hpp"

#include <httplib.h>

#include <cstdio>

#include "api/conventions.hpp"
#include "maps/point.hpp"
#include "plan/plan_reader.hpp"
#include "plant/table_csv.hpp"
#include "protocol/errors.hpp"
#include "util/revision.hpp"

namespace tolvane::api {

namespace {

// Each fault becomes {line, column, message}, in the order given; no faults gives an empty list.
Json faults_json(const std::vector<maps::Fault>& faults) {
  Json list = Json::array();
  for (const maps::Fault& fault : faults) {
    list.push_back({{"line", fault.line}, {"column", fault.column}, {"message", fault.message}});
  }
  return list;
}

}  // namespace

void reply_for_error(std::exception_ptr error, httplib::Response& response) {
  try {
    std::rethrow_exception(error);
  } catch (const TransportError& e) {
    _fail(response, e.what(), 409, e.hint());
  } catch (const ModbusError& e) {
    _fail(response, e.what(), 400, e.hint());
  } catch (const plant::TableFaults& e) {
    _fail(response, e.what(), 400, "Nothing was changed: mend these and try again.",
          {{"faults", faults_json(e.faults())}, {"total", e.total()}});
  } catch (const BadInput& e) {
    _fail(response, e.what(), 400);
  } catch (const NotFound& e) {
    _fail(response, e.what(), 404);
  } catch (const Busy& e) {
    _fail(response, e.what(), 409);
  } catch (const maps::MapFaults& e) {
    _fail(response, e.what(), 400, "Nothing was changed: mend these and try again.", {{"faults", faults_json(e.faults())}});
  } catch (const plan::PlanFaults& e) {
    // The message comes from the plan's own JSON "error" member when present, otherwise from
    // what(); its "faults" member is moved into the extras.
    Json faults = e.as_json();
    _fail(response, faults.value("error", std::string(e.what())), 400, "Mend the plan at the lines shown and run it again.",
          {{"faults", std::move(faults["faults"])}});
  } catch (const FileError& e) {
    _fail(response, e.what(), 400, e.hint());
  } catch (const StaleRevision& e) {
    _fail(response, e.what(), 409, e.hint(), {{"revision", e.current()}});
  } catch (const std::exception& e) {
    // The client gets plain text with no detail; the exception's message goes only to stderr.
    std::fprintf(stderr, "  Unexpected error in a route: %s\n", e.what());
    response.status = 500;
    response.set_content("Internal server error.", "text/plain; charset=utf-8");
  } catch (...) {
    std::fprintf(stderr, "  Unexpected error in a route.\n");
    response.status = 500;
    response.set_content("Internal server error.", "text/plain; charset=utf-8");
  }
}

}  // namespace tolvane::api
