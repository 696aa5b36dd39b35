/*
 * Carries enable-device and list-vendors from their options to a printed result or an exit. A
 * handler gives the outcome of its Run function to Print; that function builds the clients through
 * the replaceable factories and lends them to a command object. Both command objects begin with
 * FetchVendors, which gets the token and then the vendors. Enable-device goes on to settle one
 * vendor id, by flag, by single choice or by asking, and sends it with the code. Each way out of
 * EnableDeviceCommand::Run emits one metric, so a new return there needs its own.
 */
#include "cli/developer/device_commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include "base/io.h"
#include "base/json_record.h"
#include "base/strfmt.h"
#include "cli/developer/command_error.h"
#include "cli/developer/handlers.h"
#include "framework/prompt/select.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/outside.h"
#include "logging/result_value.h"
#include "telemetry/telemetry.h"

namespace orvo::cli::developer {

using devmodecli::Vendor;

namespace {

// Some of these texts double as metric values: kSelectFailed and kEnableFailed are sent whole, the
// others met while fetching are cut at the first ".". Rewording one therefore also changes what
// the metric reports.
constexpr const char* kAuthRequired = "Authentication required. Run 'orvo devmode login' first";
constexpr const char* kSessionExpired = "Session expired. Please run 'orvo devmode login' again";
constexpr const char* kFetchFailed = "Failed to fetch vendors";
constexpr const char* kSelectFailed = "Failed to select vendor";
constexpr const char* kEnableFailed = "Failed to enable device";
constexpr const char* kInitFailed = "Failed to initialize authentication client";

void EmitEnableDeviceMetric(bool success, size_t vendor_count, const std::string& error_text) {
  telemetry::StringMap payload{
      {"command", "dev-enable-device"},
      {"auth_stage", "production"},
      {"status", success ? "success" : "failure"},
  };
  if (!success) payload["error"] = error_text;
  // A count of 0 is left out, so an account without vendors and a failure before the list arrived
  // both send no vendor_count.
  if (vendor_count > 0) payload["vendor_count"] = std::to_string(vendor_count);
  telemetry::GetClient()->EmitMetric("command_result", telemetry::MetricType::kCount,
                                     success ? 1 : 0, {&payload});
}

// The failure metric of an error met before the vendors are known: the
// message up to its first ".".
Err TrackEnableError(Err err) {
  // "unknown" remains only when the chain holds no DevmodeError. Otherwise kSessionExpired gives
  // "Session expired", and a text without "." is kept whole. Unlike MetricLabel, this does not cut
  // at ":".
  std::string text = "unknown";
  if (const auto* dev = errors::As<DevmodeError>(err)) {
    const std::string& m = dev->UserMessage();
    text = m.substr(0, m.find('.'));
  }
  EmitEnableDeviceMetric(false, 0, text);
  // The error comes back unchanged, so the caller can count it and return it in one expression.
  return err;
}

// The token, then the account's vendors; both failures carry the exit
// codes the two commands share (2, and 3 with 401 read as an expired
// session).
Result<std::vector<Vendor>> FetchVendors(developerauth::TokenProvider& auth, DeviceEnabler& devmode,
                                         std::string* token) {
  auto access = auth.GetAccessToken();
  if (!access) {
    // A store that cannot be opened is named: logging in again would not help.
    if (const auto* store = errors::As<developerauth::KeyringUnavailableError>(access.error())) {
      // The store's text is placed in the message itself because a cause is not shown to the user.
      return errors::Fail(NewDevmodeError(
          2, fmt::format("Failed to open the credential store: {}", store->Message())));
    }
    return errors::Fail(NewDevmodeError(2, kAuthRequired, access.error()));
  }
  auto vendors = devmode.GetVendors(*access);
  if (!vendors) {
    // A 401 gets its own message, since a new login helps there, and its cause is dropped. Any
    // other status, such as 500, keeps the service's error as the cause, which Message() includes
    // but the user does not see.
    if (devmodecli::StatusCode(vendors.error()) == 401) {
      return errors::Fail(NewDevmodeError(3, kSessionExpired));
    }
    return errors::Fail(NewDevmodeError(3, kFetchFailed, vendors.error()));
  }
  *token = std::move(*access);
  // The caller's token is set only after both calls have succeeded; on a failure it is left as it
  // was.
  return vendors;
}

// The vendor at a 1-based position the user gave, or nothing when the
// answer is no number in range.
std::optional<std::string> VendorAt(const std::vector<Vendor>& vendors,
                                    std::optional<int64_t> number) {
  // The range is checked before the cast to an unsigned index. With two vendors, 1 gives index 0
  // and 2 gives index 1, while 0, -1 and 3 give nothing. An empty list refuses every number.
  if (!number || *number < 1 || *number > static_cast<int64_t>(vendors.size())) {
    return std::nullopt;
  }
  return vendors[static_cast<size_t>(*number - 1)].id;
}

}  // namespace

// Ownership of the login client passes to the caller, seen only as a TokenProvider. The variable
// can be reassigned, and the Run functions call whatever it holds at that moment.
std::function<Result<std::unique_ptr<developerauth::TokenProvider>>()> NewTokenProvider =
    []() -> Result<std::unique_ptr<developerauth::TokenProvider>> {
  auto client = developerauth::Client::NewDevicesSharedLogin();
  if (!client) return errors::Fail(client.error());
  return std::unique_ptr<developerauth::TokenProvider>(std::move(*client));
};

// This factory has no way to report a failure, so the Run functions use its result without a
// check.
std::function<std::unique_ptr<DeviceEnabler>()> NewDeviceEnabler = [] {
  return std::unique_ptr<DeviceEnabler>(new DevModeServiceClient(devmodecli::Client::New()));
};

std::function<Result<int>(std::string_view, const std::vector<std::string>&)> SelectItem =
    framework::prompt::Select;

namespace {

constexpr auto kVendorChoiceJson = base::JsonRecord<VendorChoice>("VendorChoice")
                                       .Field("companyName", &VendorChoice::company_name)
                                       .Field("number", &VendorChoice::number);

// Only the status is written in every case, which lets one type serve two records: a success is
// the status alone, and the selection record adds message and vendors.
constexpr auto kEnableDeviceResponseJson =
    base::JsonRecord<EnableDeviceResponse>("EnableDeviceResponse")
        .Field("status", &EnableDeviceResponse::status)
        .OmitEmpty("errorCode", &EnableDeviceResponse::error_code)  // written whenever set
        .OmitEmpty("errorMessage", &EnableDeviceResponse::error_message)
        .OmitEmpty("message", &EnableDeviceResponse::message)
        .OmitEmpty("vendors", &EnableDeviceResponse::vendors);

constexpr auto kListVendorEntryJson = base::JsonRecord<ListVendorEntry>("ListVendorEntry")
                                          .Field("id", &ListVendorEntry::id)
                                          .Field("companyName", &ListVendorEntry::company_name);

constexpr auto kListVendorsResponseJson =
    base::JsonRecord<ListVendorsResponse>("ListVendorsResponse")
        .Field("status", &ListVendorsResponse::status)
        .Field("vendors", &ListVendorsResponse::vendors);

}  // namespace

base::OJson VendorChoice::ToJson() const { return kVendorChoiceJson.Write(*this); }

base::OJson EnableDeviceResponse::ToJson() const { return kEnableDeviceResponseJson.Write(*this); }

base::OJson ListVendorEntry::ToJson() const { return kListVendorEntryJson.Write(*this); }

base::OJson ListVendorsResponse::ToJson() const { return kListVendorsResponseJson.Write(*this); }

// The record is not read: Print renders only a result that holds a value, and for this command
// that is the success.
std::string RenderEnableDevice(const EnableDeviceResponse&) {
  return "\u2713 Device enabled successfully";
}

std::string RenderListVendors(const ListVendorsResponse& response) {
  std::vector<std::string> entries;
  for (const auto& v : response.vendors) {
    // In fmt a doubled brace prints one brace, so this gives "{V1 Acme}". The id and name come
    // from the service and pass through logging::Outside; the status is set by this code and does
    // not. An empty list renders as "{success []}".
    entries.push_back(
        fmt::format("{{{} {}}}", logging::Outside{v.id}, logging::Outside{v.company_name}));
  }
  return fmt::format("{{{} [{}]}}", response.status, base::Join(entries, " "));
}

Err CheckHeaderValue(std::string_view option, std::string_view value) {
  // The explicit length 3 keeps NUL in the set. Built from the literal alone, the view would end
  // before it and only CR and LF would be refused.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return nullptr;
  return NewDevmodeError(
      1, fmt::format("Invalid value for {}: carriage returns, line feeds and NUL characters "
                     "are not allowed",
                     option));
}

std::optional<int64_t> ReadNumber(int fd) {
  std::string token;
  for (;;) {
    // std::isspace needs a value in the unsigned char range; a plain char holding a byte above 127
    // could be negative, which is undefined behavior there.
    unsigned char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    // A read interrupted by a signal has consumed nothing and is tried again. End of input or
    // another error ends the token instead, so "7" without a newline still reads as 7.
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    if (std::isspace(c)) {
      // Whitespace before the number is skipped, blank lines included, so pressing Enter on an
      // empty line keeps the read waiting.
      if (token.empty()) continue;
      break;
    }
    token += static_cast<char>(c);
    // The longest int64, -9223372036854775808, has 20 characters. Giving up at the 21st bounds the
    // token, and the rest of it stays unread.
    if (token.size() > 20) return std::nullopt;  // no number of ours is this long
  }
  if (token.empty()) return std::nullopt;
  // std::from_chars accepts a leading "-" but not a "+", so the plus is stepped over by hand.
  size_t start = token[0] == '+' ? 1 : 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(token.data() + start, token.data() + token.size(), value);
  // The whole token must be the number: "2x" stops early at "x", a value beyond int64 sets ec, and
  // a lone "+" leaves no digits.
  if (ec != std::errc() || end != token.data() + token.size() || start == token.size()) {
    return std::nullopt;
  }
  return value;
}

Result<EnableDeviceResponse> EnableDeviceCommand::Run(const EnableDeviceOptions& options) {
  std::string token;
  auto vendors = FetchVendors(auth_, devmode_, &token);
  if (!vendors) return errors::Fail(TrackEnableError(vendors.error()));
  const size_t count = vendors->size();

  // An empty --vendor counts as not given. With a value the list is only searched, so an account
  // without vendors then fails with code 5 from the lookup, not with code 4 from SelectVendor.
  Result<std::string> vendor_id = options.vendor.empty()
                                      ? SelectVendor(*vendors)
                                      : ResolveVendorByFlag(options.vendor, *vendors);
  if (!vendor_id) {
    // The metric names the route that failed, not the exact reason. "No vendors found for your
    // account" is therefore counted as kSelectFailed, while the user still sees the specific
    // message.
    EmitEnableDeviceMetric(false, count,
                           options.vendor.empty() ? kSelectFailed : "Invalid vendor flag");
    return errors::Fail(vendor_id.error());
  }
  if (Err e = EnableDevice(token, *vendor_id, options.code)) {
    EmitEnableDeviceMetric(false, count, kEnableFailed);
    return errors::Fail(e);
  }
  EmitEnableDeviceMetric(true, count, "");
  EnableDeviceResponse response;
  response.status = "success";
  return response;
}

Result<std::string> EnableDeviceCommand::ResolveVendorByFlag(const std::string& vendor_id,
                                                             const std::vector<Vendor>& vendors) {
  // The comparison is exact, so "v1" does not match "V1". An id outside the account's list is
  // refused here and no enable request is sent for it.
  for (const auto& v : vendors) {
    if (v.id == vendor_id) return v.id;
  }
  return errors::Fail(NewDevmodeError(
      5, fmt::format("Vendor '{}' not found in your account. Use 'orvo devmode list-vendors' to "
                     "see available vendors",
                     vendor_id)));
}

Result<std::string> EnableDeviceCommand::SelectVendor(const std::vector<Vendor>& vendors) {
  // The empty list must be handled before asking, where the prompt would offer the impossible
  // range 1-0.
  if (vendors.empty()) {
    return errors::Fail(NewDevmodeError(4, "No vendors found for your account"));
  }
  if (vendors.size() == 1) {
    // JSON mode skips this line so that plain text does not mix with the records on the output.
    if (!logging::IsJSONMode()) {
      PrintLine(fmt::format("Using vendor: {}", logging::Outside{vendors[0].company_name}));
    }
    return vendors[0].id;
  }
  auto chosen = PromptVendorSelection(vendors);
  // The reason, such as a cancelled prompt, stays in the chain for errors::Is, while the user sees
  // only kSelectFailed.
  if (!chosen) return errors::Fail(NewDevmodeError(5, kSelectFailed, chosen.error()));
  return chosen;
}

Result<std::string> EnableDeviceCommand::PromptVendorSelection(const std::vector<Vendor>& vendors) {
  const size_t n = vendors.size();
  // In JSON mode the caller is a program: it gets the choices as a record and answers with a
  // number on in_fd_. The terminal list is not tried.
  if (logging::IsJSONMode()) {
    EnableDeviceResponse record;
    record.status = "vendor_selection_required";
    record.message = fmt::format("Enter vendor number (1-{}): ", n);
    for (size_t i = 0; i < n; ++i) {
      // The numbers start at 1 to match VendorAt, which turns the answer back into an index of the
      // same list.
      record.vendors.push_back({vendors[i].company_name, std::to_string(i + 1)});
    }
    // Only an encoding failure comes back, and the record holds only texts; a
    // failed write is kept by the result writer.
    (void)logging::OutputResult(record);
    auto id = VendorAt(vendors, ReadNumber(in_fd_));
    if (!id) return errors::Fail(errors::New("invalid vendor selection"));
    return *id;
  }

  auto chosen = SelectVendorInteractive(vendors);
  if (chosen) return chosen;
  // Only a missing terminal leads on to the numbered list. A cancelled choice is returned as it
  // is; otherwise the user would be asked a second time.
  if (!errors::Is(chosen.error(), framework::prompt::ErrNotInteractive)) return chosen;

  PrintLine("Select a vendor:");
  for (size_t i = 0; i < n; ++i) {
    PrintLine(fmt::format("  {}. {}", i + 1, logging::Outside{vendors[i].company_name}));
  }
  // A prompt that cannot be shown is still answered by the line read next.
  (void)base::WriteAll(STDOUT_FILENO, "Enter number: ");
  // There is one attempt: an answer such as "two" or "9" fails the command and does not repeat the
  // question.
  auto id = VendorAt(vendors, ReadNumber(in_fd_));
  if (!id) return errors::Fail(errors::New("invalid selection"));
  return *id;
}

Result<std::string> EnableDeviceCommand::SelectVendorInteractive(
    const std::vector<Vendor>& vendors) {
  // The names keep the order of the vendors, because the chosen position is used as an index into
  // that list. Companies with the same name thus stay distinct.
  std::vector<std::string> names;
  for (const auto& v : vendors)
    names.push_back(fmt::format("{}", logging::Outside{v.company_name}));
  auto index = SelectItem("Select a vendor:", names);
  if (!index) return errors::Fail(index.error());
  // Positions here start at 0, unlike those of VendorAt. A negative value must be stopped before
  // the cast, which would make it a huge index.
  if (*index < 0 || *index >= static_cast<int>(vendors.size())) {
    return errors::Fail(errors::New("invalid selection"));
  }
  return vendors[static_cast<size_t>(*index)].id;
}

Err EnableDeviceCommand::EnableDevice(const std::string& token, const std::string& vendor_id,
                                      const std::string& code) {
  Err err = devmode_.EnableDevice(token, devmodecli::EnableRequest{vendor_id, code});
  if (!err) return nullptr;
  // All three outcomes exit with 6 and differ in the text. Errors other than 400 and 404, the
  // device limit among them, take the default branch and are the only ones to keep their cause.
  switch (devmodecli::StatusCode(err)) {
    case 400:
      return NewDevmodeError(6, "Invalid code");
    case 404:
      return NewDevmodeError(6, "Vendor not found");
    default:
      return NewDevmodeError(6, kEnableFailed, err);
  }
}

Result<ListVendorsResponse> ListVendorsCommand::Run() {
  // FetchVendors requires a place for the token, but nothing after it needs the token here. Unlike
  // enable-device, this command emits no command_result metric of its own.
  std::string token;
  auto vendors = FetchVendors(auth_, devmode_, &token);
  if (!vendors) return errors::Fail(vendors.error());
  ListVendorsResponse response;
  response.status = "success";
  for (const auto& v : *vendors) response.vendors.push_back({v.id, v.company_name});
  return response;
}

Result<EnableDeviceResponse> RunEnableDevice(const EnableDeviceOptions& options) {
  // Before any other work: not even the logger or the login client.
  if (options.code.empty()) {
    return errors::Fail(NewDevmodeError(
        1, "Missing required flag: --code\nUsage: orvo devmode enable-device --code CODE"));
  }
  if (Err e = CheckHeaderValue("--code", options.code)) return errors::Fail(e);
  // Without --vendor the value is empty, holds none of the refused bytes and passes.
  if (Err e = CheckHeaderValue("--vendor", options.vendor)) return errors::Fail(e);

  logging::OpLogger("enable-device").Debug("Starting enable-device command");
  auto auth = NewTokenProvider();
  if (!auth) return errors::Fail(NewDevmodeError(1, kInitFailed, auth.error()));
  auto devmode = NewDeviceEnabler();
  // The command keeps references only, so both owners must stay alive in this function until Run
  // returns. The first star on auth opens the Result, the second the pointer.
  EnableDeviceCommand command(**auth, *devmode);
  return command.Run(options);
}

Result<ListVendorsResponse> RunListVendors() {
  logging::OpLogger("list-vendors").Debug("Starting list-vendors");
  auto auth = NewTokenProvider();
  if (!auth) return errors::Fail(NewDevmodeError(1, kInitFailed, auth.error()));
  auto devmode = NewDeviceEnabler();
  ListVendorsCommand command(**auth, *devmode);
  return command.Run();
}

namespace {

template <class Record, class Render>
void Print(const Result<Record>& result, Render&& render) {
  if (!result) {
    const ShownFailure failed = ShownFailureOf(result.error());
    logging::OpLogger("command-result")
        .Debug("Command failed",
               {logging::String("error", failed.message), logging::Int("exit_code", failed.code)});
    // This call must not return: below it the result is dereferenced, which is valid only when it
    // holds a value.
    logging::ExitFailed(logging::FailCommand(failed.code, failed.message, RenderError));
  }
  // Only an encoding failure comes back, and the records hold only texts and
  // numbers; a failed write is kept by the result writer.
  (void)logging::OutputRecord(*result, render);
}

// The commands: print the result, or show the failure and end the process.
Err EnableDeviceHandler(framework::Command&, const framework::Args&,
                        const EnableDeviceOptions& options) {
  // Print ends the process on a failure, so the null return is reached only after a success.
  Print(RunEnableDevice(options), RenderEnableDevice);
  return nullptr;
}

Err ListVendorsHandler(framework::Command&, const framework::Args&) {
  Print(RunListVendors(), RenderListVendors);
  return nullptr;
}

// The parser gets an empty default and no rule that --code is required; RunEnableDevice refuses
// the empty value.
void BindEnableDevice(framework::Command& cmd, EnableDeviceOptions& options) {
  cmd.Flags().StringVar(&options.code, "code", "", "Validation code from the device (required)");
  cmd.Flags().StringVar(&options.vendor, "vendor", "",
                        "Vendor ID to use (skips interactive selection)");
}

}  // namespace

constexpr framework::Subcommand kEnableDeviceSubcommand = {
    .use = "enable-device --code CODE",
    .short_desc = "Enable a device for developer mode",
    .long_desc =
        "Enable a device for developer mode using a validation code.\n"
        "This command will:\n"
        "1. Retrieve your authentication credentials\n"
        "2. Fetch your registered vendors\n"
        "3. Prompt you to select a vendor (if multiple)\n"
        "4. Enable the device with the provided validation code\n"
        "\n"
        "You must be logged in before using this command. Run 'orvo devmode login' "
        "first if needed.\n"
        "\n"
        "Examples:\n"
        "  orvo devmode enable-device --code ABC-123\n"
        "  orvo devmode enable-device --code ABC-123 --vendor MABC1234567\n"
        "  orvo devmode enable-device --code ABC-123 --json",
    .action = framework::Action<BindEnableDevice, EnableDeviceHandler>,
};

// Hidden from help, yet the message for an unknown --vendor tells users to run it, so a new name
// must be changed there too.
constexpr framework::Subcommand kListVendorsSubcommand = {
    .use = "list-vendors",
    .short_desc = "List registered vendors for your account",
    .hidden = true,
    .long_desc =
        "List all vendors registered to your Norvane Developer account.\n"
        "This is useful for automation tools that need to select a vendor programmatically\n"
        "when enabling a device for developer mode.\n"
        "\n"
        "You must be logged in before using this command. Run 'orvo devmode login' first if "
        "needed.\n"
        "\n"
        "Examples:\n"
        "  orvo devmode list-vendors\n"
        "  orvo devmode list-vendors --json",
    .action = framework::Action<ListVendorsHandler>,
};

}  // namespace orvo::cli::developer
