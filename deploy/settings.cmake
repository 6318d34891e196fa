# Deployment settings: build-time values of both programs and the page. Override any of them at
# configure time (cmake -DORV_BACKEND_KEY=... --preset default). Secrets are never committed: a
# build without them still builds, and whatever needs them fails with its own error when used.

set(ORV_BACKEND_BASE_URL "https://api.orvenna.example" CACHE STRING "back-end base address")
set(ORV_BACKEND_KEY "" CACHE STRING "back-end key, 64 hexadecimal digits (secret, not committed)")
set(ORV_DOH_HOST "dns.google" CACHE STRING "host of the DNS-over-HTTPS JSON resolver (host[:port])")
set(ORV_DOH_ENDPOINT "https://dns.google/resolve" CACHE STRING "DNS-over-HTTPS JSON endpoint of the proxy core")
set(ORV_PROBE_URL "http://www.gstatic.com/generate_204" CACHE STRING "default latency probe URL")
set(ORV_CIPHER_FALLBACK_KEY "" CACHE STRING "cipher key used for an empty key, 20 chars of [a-z0-9_] (secret)")
set(ORV_CUSTOMER_SERVICE_URL "https://support.orvenna.example" CACHE STRING "customer-service web address")
set(ORV_CUSTOMER_SERVICE_EMAIL "support@orvenna.example" CACHE STRING "customer-service e-mail address")
set(ORV_STARTUP_DOMAIN "bootstrap.orvenna.example" CACHE STRING "domain whose TXT record lists back-end addresses (page)")
set(ORV_GUEST_EMAIL_SUFFIX "@guest.orvenna.example" CACHE STRING "guest e-mail suffix (page)")
# The QUIC transport trusts one pinned self-signed certificate for one fixed server name. The
# file is read at configure time (a path that cannot be read fails the configure step); without
# one, every quic dial fails with "failed to get TLS config: failed to decode server certificate".
set(ORV_QUIC_PINNED_CERT_FILE "" CACHE FILEPATH "PEM file of the pinned QUIC server certificate")
set(ORV_QUIC_SERVER_NAME "quic.orvenna.example" CACHE STRING "server name the pinned QUIC certificate is checked against")
