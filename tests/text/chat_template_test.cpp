// The chat-template interpreter against Jinja2 (the oracle, run by /usr/bin/python3): the Llama 2,
// Llama 3, Mistral and ChatML templates on a table of conversations, a table of the Jinja
// semantics templates lean on (scoping, whitespace control, undefined values, filters, tests,
// Python's printing of values), and {% generation %} spans; then what is refused (constructs
// outside the subset, named with their line) and how hostile templates are bounded.
#include <gtest/gtest.h>

#include <thread>

#include "tests/text/chat_fixtures.h"
#include "vorlen/text/chat_template.h"

namespace vorlen::text {
namespace {

using testing::Json;

// The document goes through text: the fixture's Json is dumped and parsed again as ordered_json,
// the type handed to from_json. Dict keys therefore reach the template in the order they have in
// the dumped text, which matters wherever a template prints or iterates over a dict.
TemplateValue value(const Json& j) { return TemplateValue::from_json(nlohmann::ordered_json::parse(j.dump())); }

// Renders every case with both and checks they agree: the same text, or both raising (for a
// raise_exception() call, with the same message).
void expect_same_as_jinja(const std::vector<std::pair<std::string, Json>>& cases) {
  // The whole table goes to the oracle in one call, and results are matched to cases by index.
  const auto expected = testing::jinja_render(cases);
  // A short answer from the oracle would make expected[k] read past the end, so this check is
  // fatal. It returns from this helper only: the calling test goes on with its next statement.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& [source, variables] = cases[k];
    const auto& want = expected[k];
    SCOPED_TRACE(::testing::Message() << "template: " << source << "\nvariables: " << variables.dump());
    try {
      std::vector<TextSpan> generation;
      // Parsing and rendering share one try block because the oracle reports a single outcome per
      // case: a syntax error found by parse and an error raised by render both count as raising.
      // An exception other than TemplateError is not caught here and fails the test.
      const std::string got = ChatTemplate::parse(source).render(value(variables), generation);
      // Reached only when we did not raise, so an oracle error at this point is a disagreement.
      // The text we produced is printed to show what was accepted.
      EXPECT_TRUE(want.ok) << "Jinja2 raised " << want.error_type << ": " << want.error << "\nwe rendered: " << got;
      EXPECT_EQ(got, want.text);
      // Spans are compared for every template that renders, so a span reported where Jinja2
      // reports none fails as well.
      EXPECT_EQ(generation, want.generation);
    } catch (const TemplateError& e) {
      EXPECT_FALSE(want.ok) << "we raised: " << e.what() << "\nJinja2 rendered: " << want.text;
      // Only a template's own raise_exception() call has a message that both sides must share. For
      // other error types it is enough that both raise, since the wording differs between the two
      // implementations.
      if (want.error_type == "TemplateError") {
        EXPECT_EQ(e.kind, TemplateError::Kind::Raised) << e.what();
        EXPECT_EQ(e.message, want.error);
      }
    }
  }
}

// Crosses each template with each conversation and with the generation prompt off and on. The same
// four variables are given to all templates.
TEST(ChatTemplateOracle, FourTemplatesOnConversations) {
  // The skip returns from the test body, so nothing below runs without an interpreter. The tests
  // further down that need no oracle still run.
  if (!testing::have_python()) GTEST_SKIP() << testing::kPython << " is missing: no Jinja2 oracle";
  std::vector<std::pair<std::string, Json>> cases;
  for (const auto& t : testing::kChatTemplates) {
    for (const Json& conversation : testing::conversations()) {
      for (bool prompt : {false, true}) {
        cases.emplace_back(t.source, Json{{"messages", conversation},
                                          {"add_generation_prompt", prompt},
                                          {"bos_token", "<s>"},
                                          {"eos_token", "</s>"}});
      }
    }
  }
  expect_same_as_jinja(cases);
  // The table holds role orders that make Llama 2 and Mistral raise.
  int raised = 0;
  // The comparison above would also pass if no conversation made a template raise. This second
  // pass renders the same cases without the oracle and counts the errors, so a change to the
  // fixtures that loses the bad role orders is noticed.
  for (const auto& [source, variables] : cases) {
    try {
      ChatTemplate::parse(source).render(value(variables));
    } catch (const TemplateError& e) {
      // Role order is checked by the templates themselves through raise_exception(), so Raised is
      // the only kind accepted here. A Syntax, Unsupported or Limit error would mean the
      // interpreter itself refused the template.
      EXPECT_EQ(e.kind, TemplateError::Kind::Raised) << e.what();
      ++raised;
    }
  }
  // That makes (2 + 3) * 2 = 10. Adding a conversation or a template to the fixtures can change
  // this count, and the sum must then be adjusted with them.
  EXPECT_EQ(raised, (2 + 3) * 2);  // Llama 2 refuses two orders, Mistral three; with and without the prompt
}

// Each entry is one template, rendered with the variables of the JinjaSemantics test. Adjacent
// literals without a comma between them form a single entry, so a lost comma silently merges two
// cases. Escapes are read twice: '\n' puts a real newline in the template, while '\\n' leaves a
// backslash sequence for the Jinja lexer. An expression that raises ends its template and hides
// whatever follows it, which is why templates expected to raise are kept short and apart, most of
// them at the end.
const char* const kSemantics[] = {
    // scopes: set inside a loop lasts one iteration; if opens no scope; loop variables do not leak
    "{% set x = 1 %}{% for i in [1,2] %}{{ x }}{% set x = 2 %}{{ x }}{% endfor %}{{ x }}",
    "{% for i in [1,2,3] %}{% if i == 1 %}{% set y = 'a' %}{% endif %}[{{ y }}]{% endfor %}[{{ y }}]",
    "{% if true %}{% set z = 5 %}{% endif %}{{ z }}",
    "{% set i = 9 %}{% for i in [1,2] %}{{ i }}{% endfor %}{{ i }}",
    "{% for i in [1,2] %}{% for j in [3] %}{% set k = i %}{% endfor %}{{ k }}{% endfor %}",
    "{% set ns = namespace(a=1) %}{% set ns.a = ns.a + 1 %}{{ ns.a }}{% for i in l %}{% set ns.a = ns.a + i %}"
    "{% endfor %}{{ ns.a }}{{ ns.b }}{{ ns['a'] }}",
    "{% set a, b = 1, 2 %}{{ a }}{{ b }}{% set t = 1, 2 %}{{ t }}",
    "{% set content %}{% for i in l %}{{ i }}{% endfor %}{% endset %}[{{ content }}]",
    // whitespace control, trim_blocks, lstrip_blocks, comments, newlines
    "  {% if true %}\n  x\n  {% endif %}\n",
    "a\n  {#- c #}  \nb",
    "a\n  {# c #}  \nb",
    "x\n{%- if true -%}\n  a  \n{%- endif -%}\n y",
    "{{ 'x' }}\n{{ 'y' }}\n",
    "{{ 'x' -}}\n  {{ 'y' }}",
    "a {%+ if true %}b{% endif +%}\nc",
    "  {{ 'v' }}\n  {% if true %}t{% endif %}  \n",
    "{% if true %}\n\n{% endif %}",
    "a\n\u3000 {% if true %}x{% endif %}",
    "{% if true -%}  \u3000 \n q{% endif %}",
    "{{ 1 }}\r\n{{ 2 }}\r{{ 3 }}\n\n",
    "{%- for m in m -%}\n  {{- m.role -}}\n{%- endfor -%}",
    "{#  comment {{ x }} #}a{# another -#}   b",
    // literals and printing as Python prints
    "{{ '\\x41\\u00e9\\n\\q\\101\\t\\\\' }}{{ 'a' 'b' }}{{ \"it's\" }}",
    "{{ 1 == true }}{{ none }}{{ [1,'a',none,true] }}{{ {'a': 1} }}{{ x }}{{ (1, 2) }}{{ (1,) }}{{ () }}{{ 1, 2 }}",
    "{{ 'a\"b' }}{{ ['a\"b', \"a'b\", 'a\\'b\"'] }}{{ ['\\x00\\x7f\\x80\\u00a0\\u2028\\U0001F600 \\u3000\\u200b'] }}",
    "{{ 1.5 }} {{ 1e16 }} {{ 0.1+0.2 }} {{ 3/2 }} {{ 1e-5 }} {{ 2.0 }} {{ 123456789012345678.0 }} {{ 0.0001 }} "
    "{{ -0.0 }} {{ 1_000 }} {{ 0x1F }} {{ 1e3 }} {{ [1.0, 100.0, 1e22] }}",
    "{{ {'a': 1, 'a': 2} }}{{ {'b': [1, {'c': none}]} }}{{ d }}",
    // arithmetic, comparison, logic
    "{{ 7 // -2 }} {{ 7 % -2 }} {{ -7 // 2 }} {{ 2 ** 3 ** 2 }} {{ 2 ** -1 }} {{ 7.5 // 2 }} {{ -7.5 % 2 }} "
    "{{ 10 / 4 }} {{ 1e300 * 10 }} {{ 10 ** 18 }} {{ -1 ** 2 }} {{ 3 * -1 }}",
    "{{ 'abc' * 2 }}{{ [1] * 3 }}{{ 2 * 'x' }}{{ 'x' * -1 }}{{ [1, 2] + [3] }}{{ (1,) + (2,) }}",
    "{{ 1 < 2 < 3 }}{{ 3 > 2 > 2 }}{{ 1 < 2 > 0 }}{{ [1, 2] < [1, 3] }}{{ 'b' > 'a' }}",
    "{{ [1, 2] == [1, 2] }}{{ [1, 2] == (1, 2) }}{{ {'a': 1} == {'a': 1} }}{{ 1 == 1.0 }}{{ none == none }}"
    "{{ u == u }}{{ u == none }}",
    "{{ 'a' in 'cat' }}{{ 1 in [1] }}{{ 'k' in {'k': 1} }}{{ 'x' not in 'y' }}{{ 'a' in u }}",
    "{{ x is defined and x }}|{{ y or 'd' }}|{{ n and 'q' }}|{{ 0 and 1 }}|{{ '' or none }}",
    "{{ 'a' ~ 'b' + 'c' }}{{ 'a' ~ u ~ none ~ 1 ~ 2.0 }}{{ 'x' if n > 5 else 'y' }}{{ 'x' if n > 50 else 'y' if "
    "n > 5 else 'z' }}{{ 1 if false }}",
    "{{ not n }}{{ not not n }}{{ -n }}{{ +n }}{{ - -n }}{{ n - -1 }}{{ not 1 == 2 }}{{ not 1 in [1] }}",
    "{{ true and 'x' or 'y' }}{{ false and 'x' or 'y' }}{{ f + n }}{{ f * 2 }}{{ f < n }}{{ f == 1.5 }}",
    // subscripts, slices, attributes, undefined
    "{{ 'abc'[1:] }}{{ [1,2,3][::-1] }}{{ l[-1] }}{{ l[1:-1] }}{{ 'h\u00e9llo'[::2] }}{{ 'h\u00e9llo'|length }}"
    "{{ 'h\u00e9llo'[1] }}{{ 'abc'[-5:10] }}{{ l[::-2] }}{{ l[5:] }}{{ s[-3:-1] }}",
    "{{ m[0].role }}{{ m[0]['role'] }}{{ m[-1]['content'] }}{{ m[5] is defined }}{{ m.0.role }}{{ x.a[1] }}",
    "{{ items['items'] }}{{ items.k }}{{ l['x'] }}|{{ 'abc'['x'] }}|{{ n[0] }}|{{ n.x }}|{{ 'abc'[10] }}|",
    "{{ none.bar is defined }}{{ [1,2][5] is defined }}{{ (1).x }}",
    // loops
    "{% for x in [] %}a{% else %}b{% endfor %}{% for x in l if x > 5 %}{{ x }}{% else %}none{% endfor %}",
    "{% for x in [1,2,3,4] if x is even %}{{ loop.index }}/{{ loop.length }}{{ loop.last }}{{ loop.revindex }}"
    "{{ loop.revindex0 }}{{ loop.first }}{% endfor %}",
    "{% for m in l %}{{ loop.previtem }}-{{ loop.nextitem }}|{{ loop.cycle('a', 'b') }}{% endfor %}",
    "{% for a, b in {'x': 1, 'y': 2}.items() %}{{ a }}{{ b }}{% endfor %}{% for a, b in [[1, 2], [3, 4]] %}"
    "{{ a + b }}{% endfor %}",
    "{% for k in x %}{{ k }}{% endfor %}{% for c in 'h\u00e9y' %}[{{ c }}]{% endfor %}",
    "{% for i in range(5) %}{% if i == 3 %}{% break %}{% endif %}{{ i }}{% endfor %}{% for i in range(5) %}"
    "{% if i is odd %}{% continue %}{% endif %}{{ i }}{% endfor %}",
    "{% for i in l %}{{ loop.length }}{% for j in e %}{% else %}{{ loop.index }}{% endfor %}{% endfor %}",
    "{% if n > 5 %}big{% elif n > 2 %}mid{% else %}small{% endif %}{% if n > 50 %}big{% elif n > 20 %}mid"
    "{% else %}small{% endif %}{% if n > 50 %}big{% elif n > 2 %}mid{% endif %}",
    // filters
    "{{ x|tojson }} {{ x|tojson(indent=2) }} {{ x|tojson(indent='\t') }} {{ {'b': 1, 'a': [] }|tojson(sort_keys=true) "
    "}} {{ '\u00e9\U0001F600'|tojson(ensure_ascii=true) }} {{ x|tojson(separators=(',', ':')) }} {{ [[], "
    "{}]|tojson(indent=2) }}",
    "{{ m[0]|tojson }}{{ none|tojson }}{{ 'a\\u2028\"\\\\/\\x01'|tojson }}",
    "{{ s|trim }}|{{ 'xyx'|trim('x') }}|{{ s|upper }}{{ s|lower }}{{ 'hello world'|title }}{{ 'hELLO'|capitalize }}"
    "{{ 'a-b c(d'|title }}",
    "{{ [1,2]|join(', ') }}{{ ['a', 'b']|map('upper')|join }}{{ m|selectattr('role', 'equalto', 'assistant')|list }}"
    "{{ m|rejectattr('role', 'eq', 'user')|map(attribute='content')|join }}{{ m|join(', ', attribute='role') }}",
    "{{ e|first }}|{{ e|last }}|{{ l|first }}|{{ l|last }}|{{ 'abc'|first }}|{{ l|reverse|list }}{{ 'abc'|reverse }}",
    "{{ u|list }}{{ u|first }}{{ u|last }}|{{ u|join }}|{{ u|string }}|{{ u|trim }}|{{ u|upper }}|{{ u|length }}|"
    "{{ u|items|list }}|{{ u|sum }}|{{ u|default('d') }}|{{ none|default('d') }}|{{ ''|default('d', true) }}",
    "{{ 'abc'|float }}|{{ '1.5'|float }}|{{ 3|float }}|{{ ' 12 '|int }}|{{ '4.7'|int }}|{{ 'x'|int(5) }}|"
    "{{ true|int }}|{{ '1_0'|int }}|{{ 3.9|int }}|{{ none|int }}",
    "{{ [1,2,3]|sum }}{{ [{'a':1},{'a':2}]|sum(attribute='a') }}{{ ['a','A','b']|unique|list }}{{ [3,1,3]|unique|list "
    "}}",
    "{{ [1,2,3]|select('odd')|list }}{{ [1,2,3]|reject('odd')|list }}{{ [1,0]|select|list }}"
    "{{ [1,2,3]|select('gt', 1)|list }}{{ {'a':1}|items|list }}",
    "{{ [{'a':{'b':1}}]|map(attribute='a.b')|list }}{{ [{'a':1},{}]|map(attribute='a', default=7)|list }}"
    "{{ 'ab'|map('upper')|list }}",
    "{{ x.a|length }}{{ x|length }}{{ x.b|length }}{{ s|count }}{{ n|abs }}{{ -3|abs }}{{ -2.5|abs }}",
    "{{ s|replace('l', 'L') }}{{ s.replace('l', 'L', 1) }}{{ 'ab'.replace('', '-') }}{{ 'abc'|replace('', '.', 2) }}",
    // tests
    "{{ 5 is number }}{{ true is number }}{{ true is integer }}{{ 'a' is sequence }}{{ {} is sequence }}"
    "{{ x is iterable }}{{ u is sequence }}{{ f is float }}{{ n is integer }}{{ none is none }}{{ true is boolean }}"
    "{{ x is mapping }}{{ s is string }}{{ n is string }}{{ u is defined }}{{ u is undefined }}",
    "{{ 1 is odd }}{{ 2 is even }}{{ 9 is divisibleby 3 }}{{ 9 is divisibleby(2) }}{{ 'a' is lower }}{{ 'A' is upper "
    "}}{{ 3 is in [3] }}{{ 2 is eq 2 }}{{ 2 is not eq 3 }}{{ 3 is gt 2 }}{{ 3 is lt 2 }}{{ 2 is ge 2 }}{{ 2 is le 1 }}",
    // methods and functions
    "{{ 'a b  c '.split() }}{{ 'a,b,,c'.split(',') }}{{ 'a,b,c'.split(',', 1) }}{{ '  a b c '.split(none, 1) }}"
    "{{ '  a b c '.rsplit(none, 1) }}{{ 'a,b,c'.rsplit(',', 1) }}",
    "{{ 'abc'.startswith(('x','a')) }}{{ 'h\u00e9llo'.find('l') }}{{ 'aaa'.count('a') }}{{ 'a\\nb\\r\\nc'.splitlines() "
    "}}"
    "{{ s.strip() }}|{{ s.lstrip() }}|{{ s.rstrip() }}|{{ 'xxaxx'.strip('x') }}|{{ ''.join(['a', 'b']) }}",
    "{{ s.upper() }}{{ s.lower() }}{{ s.title() }}{{ \"they're\".title() }}{{ s.capitalize() }}"
    "{{ 'hello'.endswith('lo') }}{{ 'hello'.startswith('x') }}",
    "{{ items.get('k') }}{{ items.get('b', 5) }}{{ items.get('zz') }}{{ items.keys()|list }}{{ items.values()|list }}"
    "{{ items.items()|list }}",
    "{{ range(3)|list }}{{ range(2, 10, 3)|list }}{{ range(5, 0, -2)|list }}{% set dd = dict(a=1, b='x') %}{{ dd }}"
    "{{ namespace(x, c=3).c }}",
    // generator filters: true however short, no length, no subscripts
    "{% if m|selectattr('role', 'equalto', 'system') %}yes{% endif %}{% if e|map('upper') %}y{% endif %}"
    "{{ (m|selectattr('role', 'eq', 'system')|list)|length }}{{ (l|reverse)[0] }}|{{ l|reverse|first }}|"
    "{{ l|reverse|list }}{{ l|reverse|reverse }}{{ m|map(attribute='role') is sequence }}{{ 0|map('upper')|list }}"
    "{{ none|select|list }}{{ {'a': 1}|items|list }}{% if {}|items %}T{% endif %}{{ (1, 2) in {'a': 1} }}",
    "{{ m|selectattr('role', 'eq', 'user')|length }}",
    "{{ l|reverse|tojson }}",
    "{{ l|select|last }}",
    "{{ m|unique|list }}",
    // number parsing and case mapping beyond ASCII
    "{{ '1__0'|int }}|{{ '_1'|int }}|{{ '1_'|int }}|{{ '1_0'|int }}|{{ ' _12 '|int }}|{{ '+0_'|int }}|"
    "{{ '1__0'|float }}|{{ '1_0.5'|float }}|{{ '1e400'|float }}|{{ '-1e400'|float }}|{{ '1e-400'|float }}|"
    "{{ 'nan'|int }}|{{ '.5'|float }}|{{ '5.'|float }}|{{ '.'|float }}|{{ 'e5'|float }}|{{ 2.5|int }}{{ -2.5|int }}|"
    "{{ 1e400 }}{{ -1e400 }}{{ 1e-400 }}{{ 4e-320 }}",
    "{{ 'inf'|int }}",
    "{{ s2|upper }}|{{ s2|lower }}|{{ s2|title }}|{{ s2|capitalize }}|{{ s2.upper() }}|{{ s2.title() }}|"
    "{{ s2.capitalize() }}|{{ '\u01c5' is upper }}{{ '\u00e9' is lower }}{{ '\u00c9' is upper }}",
    "{% for x in [1,2] %}{{ (loop, 1) }}{% endfor %}",
    // errors both raise
    "{{ 'x' is string 5 }}",
    "{{ 1 is defined(2) }}",
    "{{ m|selectattr('role', te='a', te='b') }}",
    "{% set z = 4 %}{{ z[1:] }}",
    "{{ undefinedvar + 'a' }}",
    "{{ foo.bar is defined }}",
    "{{ 'a' + 1 }}",
    "{{ u|tojson }}",
    "{{ u|int }}",
    "{{ u < 1 }}",
    "{{ none < 1 }}",
    "{{ 1 // 0 }}",
    "{{ 1 / 0 }}",
    "{{ 5|length }}",
    "{{ ','.join([1]) }}",
    "{{ [1] + (2,) }}",
    "{{ l[1:2:0] }}",
    "{{ range(200000)|length }}",
    "{% for a, b in [[1, 2, 3]] %}{% endfor %}",
    "{% for a in n %}{% endfor %}",
    "{{ foo() }}",
    "{{ raise_exception('boom') }}",
    "{% break %}",
    "{{ }}",
    "{% if true %}",
    "{% for x in l %}{% endif %}",
    "{{ (1 }}",
    "{# no end",
};

// Runs every entry of kSemantics against one shared set of variables. Nothing carries over from
// one entry to the next, because each is parsed and rendered on its own.
TEST(ChatTemplateOracle, JinjaSemantics) {
  if (!testing::have_python()) GTEST_SKIP() << testing::kPython << " is missing: no Jinja2 oracle";
  // The name u is left out on purpose: templates use it as the undefined value. The dict called
  // items has a key 'items', so items['items'] gives 3 while items.items() must still reach the
  // method. The value s has blanks at both ends for the trimming cases, and s2 holds letters
  // beyond ASCII, among them the titlecase U+01C5 and U+10400, which takes four bytes in UTF-8.
  // Braces holding only string-led pairs become objects and other lists arrays, so the empty ones
  // are spelled out with Json::object() and Json::array().
  const Json variables = {{"x", {{"a", {1, "\u00e9\n", nullptr, true, 2.5}}, {"b", Json::object()}}},
                          {"s", " Hello World "},
                          {"n", 7},
                          {"l", {3, 1, 2}},
                          {"m", {{{"role", "user"}, {"content", "hi"}}, {{"role", "assistant"}, {"content", "yo"}}}},
                          {"e", Json::array()},
                          {"f", 1.5},
                          {"d", {{"k", "it's"}, {"q", "say \"hi\""}, {"z", {{"w", {1, 2}}}}}},
                          {"items", {{"items", 3}, {"k", "v"}}},
                          {"s2", "\u0528 h\u00e9llo \u00c9COLE \u01c5 \u03a3\u03c3 \U00010400x"}};
  std::vector<std::pair<std::string, Json>> cases;
  for (const char* t : kSemantics) cases.emplace_back(t, variables);
  expect_same_as_jinja(cases);
}

TEST(ChatTemplateOracle, GenerationBlocksMarkAssistantText) {
  if (!testing::have_python()) GTEST_SKIP() << testing::kPython << " is missing: no Jinja2 oracle";
  // The role header and the newline after the message stand outside the generation block, while
  // the content and its <|im_end|> stand inside. A span must therefore begin just after the header
  // and end just after <|im_end|>. The '\n' here is a real newline inside the Jinja string.
  const std::string source =
      "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\n' }}{% if message['role'] == "
      "'assistant' %}{% generation %}{{ message['content'] + '<|im_end|>' }}{% endgeneration %}{{ '\n' }}{% else %}"
      "{{ message['content'] + '<|im_end|>\n' }}{% endif %}{% endfor %}{% if add_generation_prompt %}"
      "{{ '<|im_start|>assistant\n' }}{% endif %}";
  // The answer comes from the parsed template alone, before any render and whatever the variables
  // are.
  ASSERT_TRUE(ChatTemplate::parse(source).has_generation_blocks());
  EXPECT_FALSE(ChatTemplate::parse(testing::kChatMLTemplate).has_generation_blocks());
  std::vector<std::pair<std::string, Json>> cases;
  for (const Json& conversation : testing::conversations()) {
    // The prompt is off, so the assistant header that could close the text is not rendered.
    // Conversations without an assistant message are compared as well.
    cases.emplace_back(source, Json{{"messages", conversation}, {"add_generation_prompt", false}});
  }
  expect_same_as_jinja(cases);
  // A block inside another makes no span of its own: spans stay in order and apart.
  std::vector<TextSpan> spans;
  // In "xabcd" the outer block starts after x at offset 1 and ends before d at offset 4, which
  // gives {1, 4}: a start and an end one past the last byte. The inner block around b adds
  // nothing. The block around d runs while {% set s %} captures text rather than writing output,
  // so printing s later yields d without a span.
  EXPECT_EQ(ChatTemplate::parse("x{% generation %}a{% generation %}b{% endgeneration %}c{% endgeneration %}"
                                "{% set s %}{% generation %}d{% endgeneration %}{% endset %}{{ s }}")
                .render(TemplateValue::dict({}), spans),
            "xabcd");
  EXPECT_EQ(spans, (std::vector<TextSpan>{{1, 4}}));
}

// ---- without the oracle ----

template <class F>
TemplateError error_of(F&& f) {
  // Catches TemplateError alone. Any other exception leaves this helper and fails the calling
  // test.
  try {
    f();
  } catch (const TemplateError& e) {
    return e;
  }
  // The failure recorded here is not fatal, and a function that returns a value cannot use the
  // fatal macros. The placeholder returned below only lets the caller continue with its remaining
  // cases.
  ADD_FAILURE() << "no TemplateError";
  return TemplateError(TemplateError::Kind::Syntax, 0, "", "");
}

// An error of `kind` whose message holds `message`.
void expect_error(const TemplateError& e, TemplateError::Kind kind, const char* message, const std::string& source) {
  // The source is cut to 80 bytes because some of the generated templates are more than a megabyte
  // long, and a failure would otherwise print all of it.
  EXPECT_EQ(e.kind, kind) << source.substr(0, 80) << ": " << e.what();
  // A substring is enough, so a table row may quote just the part of the message that matters to
  // it, with or without the template name and line.
  EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << source.substr(0, 80) << ": " << e.what();
}

TEST(ChatTemplate, RefusesWhatIsOutsideTheSubsetNamingItsLine) {
  using K = TemplateError::Kind;
  struct Case {
    const char* source;
    K kind;
    const char* message;
  } cases[] = {
      {"a\n{% macro m() %}{% endmacro %}", K::Unsupported,
       "chat template: line 2: '{% macro %}' is outside the supported"},
      {"{% include 'x' %}", K::Unsupported, "line 1: '{% include %}' is outside"},
      {"{% raw %}x{% endraw %}", K::Unsupported, "'{% raw %}'"},
      {"\n\n{{ x|dictsort }}", K::Unsupported, "line 3: the filter 'dictsort' is outside the supported subset"},
      {"{{ x is sameas y }}", K::Unsupported, "the test 'sameas'"},
      {"{{ s.format(1) }}", K::Unsupported, "the method 'format'"},
      {"{{ cycler(1) }}", K::Unsupported, "the function 'cycler'"},
      {"{% for i in l recursive %}{% endfor %}", K::Unsupported, "recursive for loops"},
      {"{{ f(*args) }}", K::Unsupported, "'*' and '**' arguments"},
      {"{{ x[1, 2] }}", K::Unsupported, "several indices"},
      {"{{ 99999999999999999999 }}", K::Unsupported, "does not fit in 64 bits"},
      {"{{ '\\ud800' }}", K::Unsupported, "U+D800"},
      {"line\n{% endfor %}", K::Syntax, "line 2: unexpected '{% endfor %}'"},
      {"{% if a %}\n{% for x in y %}\n{% endif %}", K::Syntax,
       "line 3: unexpected '{% endif %}' inside the '{% for %}' of line 2"},
      {"{% if a %}\n\nx", K::Syntax, "the '{% if %}' on line 1 is not closed"},
      {"{{ x ! y }}", K::Syntax, "unexpected character '!'"},
      {"{% frobnicate %}", K::Syntax, "unknown tag 'frobnicate'"},
      {"ok\xff", K::Syntax, "not valid UTF-8 (byte offset 2)"},
      {"{{ 1 + }}", K::Syntax, "expected an expression, found '}}'"},
  };
  // Only parse is called, with no variables and no render. A template that uses something outside
  // the subset is therefore refused when it is loaded, even if the construct sits in a branch that
  // would seldom run.
  for (const auto& c : cases)
    expect_error(error_of([&] { ChatTemplate::parse(c.source); }), c.kind, c.message, c.source);
  // The template's name leads the message.
  const TemplateError e =
      error_of([] { ChatTemplate::parse("{% macro m() %}", "tokenizer_config.json: chat_template"); });
  // rfind with position 0 can match only at the very start, so this tests a prefix. The name
  // passed to parse takes the place of the default "chat template" seen in the first row above.
  EXPECT_EQ(std::string(e.what()).rfind("tokenizer_config.json: chat_template: line 1: ", 0), 0u) << e.what();
}

TEST(ChatTemplate, HostileTemplatesEndInAnErrorWithinTheLimits) {
  using K = TemplateError::Kind;
  // Plain concatenation of n copies, so repeat("(", 3) gives "(((" and n = 0 gives an empty
  // string.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
  };
  const int deep = 100000;  // far past any nesting limit, cheap to build
  // These must fail in parse, before any render limit applies. Flat chains count as nesting just
  // as brackets do: "1 + 1 + 1", "x|trim|trim" and "x.a.a" are refused once they are long enough.
  // The source is a std::string because it is built at run time. The two wordings, "nest deeper
  // than" for brackets and "nests deeper than" for the others, are different messages, and neither
  // contains the other.
  struct Case {
    std::string source;
    K kind;
    const char* message;
  } parse_cases[] = {
      {"{{ " + repeat("(", deep) + "1" + repeat(")", deep) + " }}", K::Limit, "nest deeper than"},
      {"{{ " + repeat("[", deep) + repeat("]", deep) + " }}", K::Limit, "nest deeper than"},
      {"{{ " + repeat("not ", deep) + "x }}", K::Limit, "nests deeper than"},
      {"{{ " + repeat("-", deep) + "x }}", K::Limit, "nests deeper than"},
      {"{{ x" + repeat("|trim", deep) + " }}", K::Limit, "nests deeper than"},
      {"{{ 1" + repeat(" + 1", deep) + " }}", K::Limit, "nests deeper than"},
      {"{{ x" + repeat(".a", deep) + " }}", K::Limit, "nests deeper than"},
      {"{{ 1 if a else " + repeat("2 if b else ", deep) + "3 }}", K::Limit, "nests deeper than"},
      {repeat("{% if true %}", deep) + repeat("{% endif %}", deep), K::Limit, "nests deeper than"},
  };
  for (const auto& c : parse_cases) {
    expect_error(error_of([&] { ChatTemplate::parse(c.source); }), c.kind, c.message, c.source);
  }
  // Nesting just inside the limit works.
  EXPECT_EQ(
      ChatTemplate::parse("{{ " + repeat("(", 50) + "1" + repeat(")", 50) + " }}").render(TemplateValue::dict({})),
      "1");

  RenderLimits limits;
  // 1 << 20 is the 1048576 quoted in one of the messages below, so the two must change together.
  limits.max_output_bytes = 1 << 20;
  // Two nested loops of 100000 rounds would take 10^10 iterations. This cap stops them after a
  // tiny fraction of that.
  limits.max_steps = 2'000'000;
  // The first two rows double a string of 2 bytes: 19 rounds give exactly 2^20 bytes and the 20th
  // passes the limit, although nothing is ever printed, so the byte limit covers values being
  // built as well as output. Printing 80 bytes per round passes it at round 13108. Comparing two
  // separately built lists that double 60 times would visit about 2^60 elements, so the step limit
  // must stop it. A namespace stored in itself would form a cycle, hence the refusals to store one
  // in a container.
  Case render_cases[] = {
      {"{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}", K::Limit,
       "bytes"},
      {"{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s + ns.s %}{% endfor %}", K::Limit,
       "bytes"},
      {"{{ 'x' * 1000000000000 }}", K::Limit, "bytes"},
      {"{{ [1, 2] * 1000000000000 }}", K::Limit, "bytes"},
      {"{% for i in range(100000) %}{{ 'abcdefgh' * 10 }}{% endfor %}", K::Limit, "exceed 1048576 bytes"},
      {"{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}", K::Limit, "steps"},
      {"{% set ns = namespace(v=[]) %}{% for i in range(1000) %}{% set ns.v = [ns.v] %}{% endfor %}", K::Limit,
       "nest deeper than 100 levels"},
      {"{% set ns = namespace(a=[1], b=[1]) %}{% for i in range(60) %}{% set ns.a = [ns.a, ns.a] %}"
       "{% set ns.b = [ns.b, ns.b] %}{% endfor %}{{ ns.a == ns.b }}",
       K::Limit, "steps"},
      {[] {  // many names: each assignment searches the names before it
         // Assignment k looks through the k names already set, so 20000 assignments cost about
         // 20000 * 19999 / 2, or 2 * 10^8 steps, a hundred times the limit.
         std::string s;
         for (int k = 0; k < 20000; ++k) s += "{% set v" + std::to_string(k) + " = 0 %}";
         return s;
       }(),
       K::Limit, "steps"},
      {"{% set ns = namespace() %}{% set ns.me = ns %}", K::Render, "cannot be stored in a namespace"},
      {"{% set ns = namespace() %}{{ [ns] }}", K::Render, "cannot be stored in a list"},
      {"{% set ns = namespace() %}{{ namespace(a={'b': ns}) }}", K::Render, "cannot be stored in a dict"},
      {"{{ range(0, 10000000000) }}", K::Render, "Range too big"},
      {"{{ 9223372036854775807 + 1 }}", K::Render, "integer overflow"},
      {"{{ (-9223372036854775807 - 1) // -1 }}", K::Render, "integer overflow"},
      {"{{ 2 ** 64 }}", K::Render, "integer overflow"},
      {"{{ x|tojson(indent=100000) }}", K::Render, "too large"},
      {"{{ '%s' % 1 }}", K::Render, "printf-style"},
  };
  for (const auto& c : render_cases) {
    // Parsing stands outside error_of, so these templates must be accepted by parse. If one were
    // refused here, the exception would escape and end the test instead of matching the row.
    const ChatTemplate t = ChatTemplate::parse(c.source);
    // The variable x exists for the tojson row, whose indent is what must be refused. The other
    // rows build their own values.
    expect_error(error_of([&] { t.render(value({{"x", {1, 2}}}), limits); }), c.kind, c.message, c.source);
  }
}

// The counterpart of the limits test: templates that look expensive but must finish with the right
// text. A quadratic or exponential method would either throw a Limit error, which nothing here
// catches, or take far too long.
TEST(ChatTemplate, CostStaysLinearInWhatTheTemplateBuilds) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
  };
  RenderLimits limits;
  // Only the step limit is set here, so the byte limit keeps its default. The last case below
  // depends on the cap: the list doubles 60 times and walking it would take about 2^60 steps, yet
  // ns.a == ns.a must answer from identity. The limits test compares two lists of the same shape
  // built separately, where that shortcut does not apply, and expects the step limit instead.
  limits.max_steps = 2'000'000;
  // A long needle that almost matches everywhere (a naive search would take 5e9 comparisons).
  EXPECT_EQ(ChatTemplate::parse("{% set a = 'a' * 1000000 %}{% set b = 'a' * 5000 ~ 'b' %}{% for i in range(50) %}"
                                "{{ b in a }}{{ a.find(b) }}{% endfor %}")
                .render(TemplateValue::dict({}), limits),
            repeat("False-1", 50));
  // Repeating nothing a huge number of times is nothing, at once.
  EXPECT_EQ(ChatTemplate::parse("[{{ '' * 1000000000000000000 }}{{ [] * 1000000000000000000 }}]")
                .render(TemplateValue::dict({}), limits),
            "[[]]");
  // Many tags on one line (lstrip_blocks looks back only to the previous tag).
  EXPECT_EQ(ChatTemplate::parse(repeat("{% if 1 %}x{% endif %}", 200000)).render(TemplateValue::dict({}), limits),
            std::string(200000, 'x'));
  // A value compared with itself is equal at once, as in Python, however much it shares.
  EXPECT_EQ(ChatTemplate::parse("{% set ns = namespace(a=[1]) %}{% for i in range(60) %}{% set ns.a = [ns.a, ns.a] %}"
                                "{% endfor %}{{ ns.a == ns.a }}{{ ns.a in [ns.a] }}")
                .render(TemplateValue::dict({}), limits),
            "TrueTrue");
}

// Four threads render one const template with one const set of variables, so render must keep its
// working state, such as scopes and counters, out of both.
TEST(ChatTemplate, RendersConcurrentlyFromOneParse) {
  const ChatTemplate t = ChatTemplate::parse(testing::kLlama3Template);
  const TemplateValue vars = value(
      {{"messages", testing::conversations()[3]}, {"add_generation_prompt", true}, {"bos_token", "<|begin_of_text|>"}});
  // Rendered once before any thread starts, as the reference for all of them.
  const std::string want = t.render(vars);
  // Guards the reference itself: four threads that agree on a wrong or empty text would prove
  // nothing.
  ASSERT_NE(want.find("<|start_header_id|>assistant<|end_header_id|>\n\na2<|eot_id|>"), std::string::npos) << want;
  std::vector<std::thread> threads;
  // One int per thread, so no two threads write to the same element. A vector<bool> would pack the
  // flags together and make these writes race.
  std::vector<int> same(4, 0);
  for (int k = 0; k < 4; ++k) {
    // k is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them, since they are joined before the function ends.
    threads.emplace_back([&, k] {
      // Each matching render adds 1, so 50 means that every round agreed. Counting here keeps the
      // assertions on the main thread.
      for (int r = 0; r < 50; ++r) same[k] += t.render(vars) == want;
    });
  }
  // The counts may be read only after the joins, which make the threads' writes visible here.
  for (auto& th : threads) th.join();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(same[k], 50);
}

}  // namespace
}  // namespace vorlen::text
