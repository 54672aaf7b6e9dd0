/*
 * Builds the context the framework starts from and holds the script that gives the page its
 * window.__VELKARO__ object. Starting the crypto library comes first; then the script's hash, the
 * icon, the package data and the link and updater settings are filled in. A crypto library that
 * will not start or a malformed version throws, while a missing icon only leaves a warning in the
 * context.
 */
#include "framework/context.h"

#include <sodium.h>

#include <stdexcept>

#include "framework/app_icon.h"
#include "framework/page_assets.h"
#include "framework_core/updater.h"
#include "state/manager.h"

namespace velkaro {
namespace {

// Gives a script's source expression for a Content-Security-Policy. A policy compares the hash of
// the exact bytes, so a single changed space in the script gives another value. The 32-byte digest
// becomes 44 Base64 characters, and the buffer has one more for the closing zero.
std::string script_hash(const std::string& script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

}  // namespace

// The page sends each call as JSON text and gets JSON text back: {"ok":true,"value":5} resolves
// the promise with 5, and with ok false the promise rejects with the error field. Dispatch works
// on a copy of the listener set, so a handler may remove itself meanwhile, and it returns how many
// handlers finished without throwing. The early return keeps a second injection from redefining
// the fixed properties.
const std::string& bridge_script() {
  static const std::string script = R"JS((() => {
  "use strict";
  if (window.__VELKARO__) return;
  const channel = window.webkit.messageHandlers.velkaro;
  const readiness = window.webkit.messageHandlers.velkaroReady;
  const listeners = new Map();
  const invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(message).then((answer) => {
      const parsed = JSON.parse(answer);
      if (parsed.ok) return parsed.value;
      throw parsed.error;
    });
  };
  const listen = (event, handler) => {
    const name = String(event);
    const entry = { handler };
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(entry);
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    });
  };
  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return 0;
    let delivered = 0;
    for (const entry of [...set]) {
      try {
        entry.handler(payload);
        delivered += 1;
      } catch (error) {
        console.error(error);
      }
    }
    return delivered;
  };
  const ready = (locale) => {
    readiness.postMessage(String(locale));
  };
  Object.defineProperty(window, "__VELKARO__", {
    value: Object.freeze({ invoke, listen, ready }),
    writable: false,
    configurable: false,
  });
  Object.defineProperty(window, "__VELKARO_DISPATCH__", { value: dispatch, writable: false, configurable: false });
})();
)JS";
  return script;
}

AppContext build_app_context() {
  if (sodium_init() < 0) throw std::runtime_error("the crypto library cannot start");
  AppContext context;
  context.assets = &page_assets();
  // Hashed from the same string that bridge_script() returns for injection, so the two cannot
  // drift apart.
  context.global_script_hashes = {script_hash(bridge_script())};
  // The system's icon size: there is no icon resource here, the logo is drawn at 32 px.
  if (auto icon = render_app_icon(32)) {
    context.icon = std::move(*icon);
  } else {
    context.icon_warning = icon.error().text();
  }
  context.package = {std::string(kProductName), std::string(kVersion), std::string(kPackageDescription),
                     std::string(kMainBinaryName)};
  // Checked at start, so that code which compares versions later can rely on this one parsing.
  if (!parse_semver(context.package.version)) throw std::runtime_error("the package version is not a semantic version");
  context.link_scheme = std::string(kLinkScheme);
  context.updater_base_url = std::string(kBuiltInApiUrl);
  context.updater_public_key = std::string(RELEASE_PUBLIC_KEY);
  return context;
}

}  // namespace velkaro
