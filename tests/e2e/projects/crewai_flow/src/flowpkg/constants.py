"""What the crews share: imported by the package's own absolute name, as the project's flow does."""

TOPIC = "release notes"
