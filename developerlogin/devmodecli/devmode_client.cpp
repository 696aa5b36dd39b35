/*
 * Sends the two requests of the developer-mode service and turns their outcomes into results. Each
 * call first checks for an address error kept since construction, then sends, then looks at the
 * transport error and only after that at the status. A status other than 200 becomes an Error with
 * the reply body as its message, except a 409 on registration, which carries a sentinel instead.
 * Client methods are const and keep nothing between calls.
 */
#include "developerlogin/devmodecli/devmode_client.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_record.h"
#include "developerlogin/settings/base_url.h"
#include "fileops/context.h"
#include "transport/transport.h"

namespace developerlogin::devmodecli {
namespace {

namespace errors = orvo::errors;
namespace transport = orvo::transport;
namespace base = orvo::base;

constexpr const char* kServicePath = "/developer-mode/api";
// A stalled service cannot hang a command: 120 s per request (the connection
// itself is limited to 30 s by the layer).
constexpr int64_t kRequestTimeoutSeconds = 120;

// Redirects are not followed, so a 3xx answer comes back as an ordinary status, which the callers
// report as an error, and the bearer token is not sent on to another address.
transport::HttpResult Send(const std::string& method, const std::string& url,
                           std::vector<std::pair<std::string, std::string>> headers) {
  transport::TransportRequest request;
  request.method = method;
  request.url = url;
  request.has_body = method == "PUT";  // an empty body: Content-Length 0
  request.package_headers = false;
  request.follow_redirects = false;
  request.secret_origin = url;
  request.headers = std::move(headers);
  request.timeout_ms = kRequestTimeoutSeconds * 1000;
  return transport::Send(orvo::fileops::Context::Background(), request);
}

// Accepts a missing or null "vendors" as an empty list. One wrong element fails the whole reply,
// so a caller never gets part of a list.
Result<std::vector<Vendor>> DecodeVendors(const std::string& body) {
  auto doc = base::ParseJson(body);
  if (!doc) return errors::Fail(doc.error());
  if (!doc->is_object())
    return errors::Fail(errors::New(
        fmt::format("json: cannot read {} as the vendor list reply", doc->type_name())));
  std::vector<Vendor> vendors;
  base::JsonReader reply(*doc);
  reply.ReadWith("vendors", [&](const base::Json& list) -> Err {
    if (Err e = base::ExpectArray(list, "vendors")) return e;
    for (size_t i = 0; i < list.size(); ++i) {
      // A null element becomes a vendor with empty fields, so the following ones keep their
      // positions.
      if (list[i].is_null()) {
        vendors.push_back({});
        continue;
      }
      if (Err e = base::ExpectObject(list[i], fmt::format("vendors[{}]", i))) return e;
      Vendor v;
      // The path given to the reader lets an error name the element, such as "vendors[1]" for the
      // second one.
      base::JsonReader r(list[i], fmt::format("vendors[{}]", i));
      r.Read("vendorId", v.id);
      r.Read("companyName", v.company_name);
      if (r.Error()) return r.Error();
      vendors.push_back(std::move(v));
    }
    return nullptr;
  });
  if (reply.Error()) return errors::Fail(reply.Error());
  return vendors;
}

}  // namespace

// Defined outside the unnamed namespaces because the header declares it extern; callers compare
// against this one object through errors::Is.
const Err ErrDeviceLimitExceeded = errors::Sentinel("device registration limit exceeded");

namespace {

// The member names are the ones DecodeVendors reads and have to change together with them.
constexpr auto kVendorJson = base::JsonRecord<Vendor>("Vendor")
                                 .Field("vendorId", &Vendor::id)
                                 .Field("companyName", &Vendor::company_name);

}  // namespace

base::OJson Vendor::ToJson() const { return kVendorJson.Write(*this); }

std::string Error::Message() const {
  if (cause_) return fmt::format("http {}: {}: {}", status_code_, message_, cause_->Message());
  return fmt::format("http {}: {}", status_code_, message_);
}

// Gives 0 for failures without an Error in the chain: transport and decoding errors, and also a
// registration refused with 409.
int StatusCode(const Err& err) {
  const Error* e = errors::As<Error>(err);
  return e ? e->StatusCode() : 0;
}

Client::Client(std::string base_url) : base_url_(std::move(base_url)) {}

Client Client::New() {
  auto base_url = settings::DevPortalBaseURL();
  // An unusable address does not fail here. Its error is kept in the client, and each request
  // returns it before anything is sent, so New can hand out a plain Client.
  if (!base_url) return Client("", base_url.error());
  return Client(*base_url + kServicePath);
}

Result<std::vector<Vendor>> Client::GetVendors(const std::string& access_token) const {
  if (base_error_) return errors::Fail(errors::Wrap(base_error_, "create request"));
  transport::HttpResult result =
      Send("GET", base_url_ + "/vendors", {{"Authorization", "Bearer " + access_token}});
  if (result.transport_error)
    return errors::Fail(errors::Wrap(result.transport_error, "http request"));
  // Only 200 counts as success; another 2xx status is an error too.
  if (result.response.status != 200)
    return errors::Fail(std::make_shared<Error>(result.response.status, result.response.body));
  auto vendors = DecodeVendors(result.response.body);
  if (!vendors) return errors::Fail(errors::Wrap(vendors.error(), "decode response"));
  return vendors;
}

// Succeeds on the status alone, so the body of a 200 reply is not read.
Err Client::EnableDevice(const std::string& access_token, const EnableRequest& enable) const {
  if (base_error_) return errors::Wrap(base_error_, "create request");
  transport::HttpResult result = Send("PUT", base_url_ + "/devices/registration",
                                      {{"Authorization", "Bearer " + access_token},
                                       {"X-Vendor-Id", enable.vendor_id},
                                       {"X-Validation-Code", enable.code}});
  if (result.transport_error) return errors::Wrap(result.transport_error, "http request");
  const int status = result.response.status;
  if (status == 200) return nullptr;
  // The limit needs its own handling by callers, so it is matched with errors::Is and not by
  // status. The reply body stays in the text: "device registration limit exceeded: too many".
  if (status == 409)
    return errors::WithCause(
        fmt::format("{}: {}", ErrDeviceLimitExceeded->Message(), result.response.body),
        ErrDeviceLimitExceeded);
  return std::make_shared<Error>(status, result.response.body);
}

}  // namespace developerlogin::devmodecli
