# The tarnwick image: nothing but the tree scripts/build-image.sh stages (the install step, the
# shared libraries the binary loads, as ldd names them, and a passwd entry), so it builds without
# any registry:
#   bash scripts/build-image.sh
# Inside, tarnwick listens on 443 and 8080 as an unprivileged user. Port 443 is below the
# kernel's unprivileged start (1024 by default), so the container is run with that start at 0,
# a sysctl of the container's own network namespace (Docker sets it by default):
#   podman run --rm -p 443:443 -p 8080:8080 --sysctl net.ipv4.ip_unprivileged_port_start=0 \
#     -e TARNWICK_USER=admin -e TARNWICK_PASSWORD=secret tarnwick:0.3.0
FROM scratch
ARG VERSION
ARG REVISION
LABEL org.opencontainers.image.title="tarnwick" \
      org.opencontainers.image.description="mock of a load-balancer appliance's management REST API" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.licenses="Apache-2.0"
COPY . /
# Numeric, so that a runtime that refuses root can check it without reading /etc/passwd.
USER 10001:10001
EXPOSE 443 8080
# podman stop and docker stop send this; tarnwick then finishes what is in flight and exits 0.
STOPSIGNAL SIGTERM
# The image has no shell and no client: the binary probes itself. With no URL, `tarnwick probe`
# goes to the plain listener TARNWICK_HTTP_ADDR names (default :8080, reached on 127.0.0.1) and
# gives up within 5 s, inside the time-out below.
HEALTHCHECK --interval=10s --timeout=6s --start-period=5s --retries=3 \
  CMD ["/usr/bin/tarnwick", "probe"]
ENTRYPOINT ["/usr/bin/tarnwick"]
