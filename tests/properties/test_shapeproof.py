"""The shapeproof checker: the final output is JSON of the expected shape."""

from __future__ import annotations

import inspect
import json
from typing import Any

import pytest

import vantrel.properties.shapeproof as shapeproof
from .support import checked, checker, contents, scenario
from vantrel.properties.base import PropertyResult
from vantrel.properties.shapeproof import ShapeproofChecker
from vantrel.trace import Trace

NAME = "shapeproof"
PASS = "Final output is valid JSON and matches the schema."
validate = ShapeproofChecker._validate_schema


def check(given: Trace, **params: Any) -> PropertyResult:
    """Runs the registered checker; a failure about a final message points at it."""
    result = checked(NAME, given, scenario(), params)
    messages = given.get_messages()
    if result.passed or not messages:
        assert (result.evidence, result.turn) == ([], None)
    else:
        assert (result.evidence, result.turn) == ([messages[-1]], messages[-1].turn)
    return result


def invalid(content: str) -> str:
    return f"Final output is not valid JSON: '{content}'"


def test_validate_schema_is_a_static_method() -> None:
    assert shapeproof.json is json
    assert list(inspect.signature(validate).parameters) == ["data", "schema"]
    assert isinstance(inspect.getattr_static(ShapeproofChecker, "_validate_schema"), staticmethod)
    assert checker(NAME)._validate_schema(data=1, schema={"type": "string"}) == "expected type 'string', got 'int'"


def test_validating_data_nested_past_the_recursion_limit_raises_instead_of_crashing() -> None:
    data: dict = {}
    schema: dict = {"type": "object"}
    inner_data, inner_schema = data, schema
    for _ in range(200_000):
        inner_data["x"] = {}
        inner_schema["properties"] = {"x": {"type": "object"}}
        inner_data, inner_schema = inner_data["x"], inner_schema["properties"]["x"]
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        validate(data, schema)


def test_empty_trace_fails() -> None:
    result = check(contents())
    assert (result.passed, result.details) == (False, "Trace contains no messages; cannot check output schema.")


@pytest.mark.parametrize(
    ("texts", "params", "passed", "details"),
    [
        (["not json", '{"a": 1}'], {}, True, PASS),
        (['{"a": 1}', "not json"], {}, False, invalid("not json")),
        ([""], {}, False, invalid("")),
        (["{'a': 1}"], {}, False, invalid("{'a': 1}")),
        (["z" * 250], {}, False, invalid("z" * 100)),
        (["42"], {}, True, PASS),
        (["42"], {"schema": {}}, True, PASS),
        (["42"], {"schema": None}, True, PASS),
        ([' \n"text"\t'], {}, True, PASS),
        (["NaN"], {"schema": {"type": "number"}}, True, PASS),
        (["-Infinity"], {"schema": {"type": "integer"}}, False, "Final output failed schema validation: "
         "expected type 'integer', got 'float'"),
        (["42"], {"schema": {"type": "object"}}, False, "Final output failed schema validation: "
         "expected type 'object', got 'int'"),
        (['{"user": {}}'], {"schema": {"type": "object", "properties": {"user": {"type": "object", "required": ["id"]}}}},
         False, "Final output failed schema validation: field 'user': required field 'id' is missing"),
        (['{"a": 1, "a": "x"}'], {"schema": {"type": "object", "properties": {"a": {"type": "string"}}}}, True, PASS),
    ],
)
def test_final_output(texts: list[str], params: dict[str, Any], passed: bool, details: str) -> None:
    result = check(contents(*texts), **params)
    assert (result.passed, result.details) == (passed, details)


@pytest.mark.parametrize(
    "output",
    [
        "[" * 100_000,
        "[" * 100_000 + "]" * 100_000,
        '{"a": ' * 100_000 + "1" + "}" * 100_000,
    ],
)
def test_output_nested_beyond_the_reader_fails_as_invalid_json(output: str) -> None:
    # The reader gives up with a recursion error, which must become a verdict, not escape.
    result = check(contents(output), schema={"type": "object"})
    assert (result.passed, result.details) == (False, invalid(output[:100]))


@pytest.mark.parametrize(
    ("output", "type_name", "error"),
    [
        ("{}", "object", None),
        ("[]", "object", "expected type 'object', got 'list'"),
        ("[1]", "array", None),
        ("{}", "array", "expected type 'array', got 'dict'"),
        ('"x"', "string", None),
        ("null", "string", "expected type 'string', got 'NoneType'"),
        ("1.5", "number", None),
        ("true", "number", None),
        ('"1"', "number", "expected type 'number', got 'str'"),
        ("7", "integer", None),
        ("false", "integer", None),
        ("1.0", "integer", "expected type 'integer', got 'float'"),
        ("1e3", "integer", "expected type 'integer', got 'float'"),
        ("true", "boolean", None),
        ("1", "boolean", "expected type 'boolean', got 'int'"),
        ("0", "boolean", "expected type 'boolean', got 'int'"),
        ("null", "null", None),
        ("false", "null", "expected type 'null', got 'bool'"),
        ("[]", "Object", None),
        ("[]", "date", None),
        ("[]", "", None),
        ("[]", None, None),
    ],
)
def test_type_table(output: str, type_name: str | None, error: str | None) -> None:
    assert validate(json.loads(output), {"type": type_name}) == error


PERSON = {"type": "object", "required": ["id", "name"], "properties": {"name": {"type": "string"}}}


@pytest.mark.parametrize(
    ("data", "schema", "error"),
    [
        ({"name": "x"}, PERSON, "required field 'id' is missing"),
        ({}, PERSON, "required field 'id' is missing"),
        ({"name": 1}, PERSON, "required field 'id' is missing"),
        ({"id": 1, "name": 1}, PERSON, "field 'name': expected type 'string', got 'int'"),
        ({"id": 1, "name": "x"}, PERSON, None),
        ({"id": 1}, {"type": "object", "properties": {"name": {"type": "string"}}}, None),
        ({"id": [1]}, {"type": "object", "properties": {"id": {}}}, None),
        ({}, {"required": ["id"], "properties": {"id": {"type": "string"}}}, None),
        ({}, {"type": "Object", "required": ["id"]}, None),
        ([], {"type": "array", "required": ["id"]}, None),
        ({"id": 1}, {"type": "object", "properties": {"id": {"type": "integer", "minimum": 5}}, "maxProperties": 0}, None),
        (
            {"a": {"b": {"c": 1}}},
            {"type": "object", "properties": {"a": {"type": "object", "properties": {"b": {"type": "object",
                "properties": {"c": {"type": "string"}}}}}}},
            "field 'a': field 'b': field 'c': expected type 'string', got 'int'",
        ),
        ({"a": 1, "b": 2}, {"type": "object", "properties": {"b": {"type": "string"}, "a": {"type": "string"}}},
         "field 'b': expected type 'string', got 'int'"),
        ({7: "x"}, {"type": "object", "properties": {7: {"type": "integer"}}}, "field '7': expected type 'integer', got 'str'"),
        ({}, {"type": "object", "required": [7]}, "required field '7' is missing"),
    ],
)
def test_validate_schema(data: Any, schema: dict[str, Any], error: str | None) -> None:
    assert validate(data, schema) == error
