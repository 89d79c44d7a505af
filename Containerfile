# Elvora's command line on Debian 12, installed from its Debian package by apt.
#
# This is the system the package's clean-system test builds and runs in CI
# (tests/updates/test_package.cpp, Package.InstalledByAptOnACleanSystemItRunsForANewUser): a
# minimal bookworm with the package installed by apt and nothing else added, used by a user
# who is not root. Change the two together.
#
# Build it in the folder that holds the package (`cpack -G DEB` in a build tree makes it, or
# take a release's .deb), naming this file:
#     podman build -f path/to/Containerfile --build-arg PACKAGE=elvora_0.3.20_amd64.deb -t elvora .
#     docker build -f path/to/Containerfile --build-arg PACKAGE=elvora_0.3.20_amd64.deb -t elvora .
# and run it with the meetings' folders mounted and the key in the environment:
#     podman run --rm -e GEMINI_API_KEY -v "$PWD/archive:/archive:ro" \
#         -v "$PWD/described:/described" elvora process /archive/meeting.mp4 --out /described
FROM docker.io/library/debian:bookworm

ARG PACKAGE
COPY ${PACKAGE} /tmp/elvora.deb
RUN apt-get update \
    && apt-get install -y --no-install-recommends /tmp/elvora.deb \
    && rm -rf /var/lib/apt/lists/* /tmp/elvora.deb

RUN useradd --create-home --uid 1000 meetings \
    && install -d -o meetings -g meetings -m 0700 /home/meetings/.local/share/Elvora
USER meetings
WORKDIR /home/meetings
# The data folder: run workspaces (frames, speech clips, the decoded soundtrack) and settings.
# On a volume, a long meeting's scratch files stay out of the container's writable layer.
VOLUME ["/home/meetings/.local/share/Elvora"]

ENTRYPOINT ["elvora"]
CMD ["--help"]
