// What HTTP adds to the system's URL reader: the Host value's ASCII form of a
// host name and the Basic credentials of user information.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/url.h"

namespace http {

using base::ParseURL;
using base::RedactURLText;
using base::URL;
using base::UserInfo;

// A host name with non-ASCII letters in its ASCII (IDNA) form.
base::Result<std::string> ToASCIIName(const std::string& name);

// Whether `name` is its own IDNA form as it stands, with nothing to map or
// check beyond its characters: labels of 1 to 63 lower-case letters, digits
// and inner hyphens (none in the third and fourth places), 253 characters
// at most. Names such as "127.0.0.1" and "api.example.com"; ToASCIIName
// gives these back as they are without IDNA.
bool IsOwnASCIIForm(std::string_view name);

// The base64 of "user:password", for an Authorization or Proxy-Authorization
// header.
std::string BasicCredentials(std::string_view user, std::string_view password);

}  // namespace http
