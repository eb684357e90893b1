"""The type stubs beside the module name exactly what the module holds."""

import ast
import inspect
import pathlib

import velkora


def stub_tree():
    path = pathlib.Path(velkora.__file__).with_name("velkora.pyi")
    return ast.parse(path.read_text())


def names_in(body):
    names = set()
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets)
    return {name for name in names if not name.startswith("_")}


def test_module_names():
    public = {name for name in dir(velkora) if not name.startswith("_")}
    assert names_in(stub_tree().body) == public


def test_class_members():
    classes = {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}
    for name, node in classes.items():
        if name.startswith("_") or issubclass(getattr(velkora, name), BaseException):
            continue
        stubbed = names_in(node.body)
        for base in node.bases:
            if isinstance(base, ast.Name) and base.id in classes:
                stubbed |= names_in(classes[base.id].body)
        cls = getattr(velkora, name)
        own = {member for klass in inspect.getmro(cls)[:-1] if klass.__module__ == "velkora" for member in vars(klass)}
        assert stubbed == {member for member in own if not member.startswith("_")}, name


def test_read_only_members_are_stubbed_as_properties():
    # A plain annotation or a property with a setter tells a type checker the
    # member can be set; a property without one, that it cannot.
    classes = {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}
    checked = 0
    for name, node in classes.items():
        if name.startswith("_") or issubclass(getattr(velkora, name), BaseException):
            continue
        bodies = [node.body] + [classes[b.id].body for b in node.bases if isinstance(b, ast.Name) and b.id in classes]
        stubbed = {}
        for body in bodies:
            for member in body:
                if isinstance(member, ast.AnnAssign) and "ClassVar" not in ast.unparse(member.annotation):
                    stubbed[member.target.id] = True
                elif isinstance(member, ast.FunctionDef):
                    for d in member.decorator_list:
                        if isinstance(d, ast.Name) and d.id == "property":
                            stubbed.setdefault(member.name, False)
                        elif isinstance(d, ast.Attribute) and d.attr == "setter":
                            stubbed[member.name] = True
        for member, writable in stubbed.items():
            attribute = inspect.getattr_static(getattr(velkora, name), member)
            if isinstance(attribute, property):
                assert (attribute.fset is not None) == writable, (name, member)
                checked += 1
    assert checked > 0
