"""Asks the team for one explainer."""

from chat import manager, user_proxy


def main() -> None:
    user_proxy.initiate_chat(manager, message="Write a 300-word explainer on heat pumps.")


if __name__ == "__main__":
    main()
