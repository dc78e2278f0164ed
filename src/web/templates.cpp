/*
 * Holds the console's HTML pages as Mustache templates in string constants and renders them with
 * kainjow::mustache. TemplateText picks a page's text; every page but the login is wrapped by
 * Framed in a shared head, stylesheet, navigation bar and closing tags. RenderPage renders a whole
 * template from the caller's data. RenderKeyListPage instead cuts the template at its key-links
 * tag, renders each half with the same data and writes the escaped key anchors straight between
 * them. Either returns nothing when a template fails to parse or render.
 */
#include "web/templates.h"

#include "web/request_values.h"

#include <sstream>

namespace quorvel::web {
namespace {

// One stylesheet for the framed pages: no external assets, so the console
// works offline.
constexpr std::string_view kStyle = R"css(<style>
:root{--bg:#f4f6fb;--panel:#fff;--text:#1f2937;--muted:#6b7280;--line:#e5e7eb;--accent:#4f46e5;--accent-2:#7c3aed;--danger:#dc2626}
*{box-sizing:border-box}
body{margin:0;font-family:-apple-system,"Segoe UI","PingFang SC","Microsoft YaHei","Noto Sans CJK SC",sans-serif;background:var(--bg);color:var(--text);font-size:15px;line-height:1.5}
a{color:inherit}
.topbar{display:flex;align-items:center;justify-content:space-between;gap:16px;padding:14px 32px;background:linear-gradient(135deg,var(--accent),var(--accent-2));color:#fff;box-shadow:0 2px 10px rgba(79,70,229,.25)}
.topbar h1{margin:0;font-size:20px;font-weight:600;letter-spacing:.3px}
.topbar nav{display:flex;align-items:center;gap:6px}
.topbar nav a{color:#fff;text-decoration:none;padding:7px 14px;border-radius:8px;opacity:.9}
.topbar nav a:hover{background:rgba(255,255,255,.16);opacity:1}
.topbar form{margin:0 0 0 8px}
.btn{display:inline-block;border:0;border-radius:8px;padding:9px 18px;font:inherit;font-weight:500;cursor:pointer;text-decoration:none;background:var(--accent);color:#fff}
.btn:hover{filter:brightness(1.08)}
.btn-light{background:rgba(255,255,255,.18);color:#fff;border:1px solid rgba(255,255,255,.45)}
.btn-ghost{background:#fff;color:var(--accent);border:1px solid var(--line)}
.btn-danger{background:var(--danger)}
.content{max-width:1100px;margin:28px auto;padding:0 24px}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(200px,1fr));gap:18px;margin-bottom:24px}
.card{background:var(--panel);border-radius:12px;padding:18px 20px;box-shadow:0 1px 3px rgba(0,0,0,.06);border:1px solid var(--line)}
.card .label{color:var(--muted);font-size:13px}
.card .value{font-size:28px;font-weight:700;margin-top:6px;color:var(--accent);word-break:break-all}
.panel{background:var(--panel);border-radius:12px;padding:22px 24px;box-shadow:0 1px 3px rgba(0,0,0,.06);border:1px solid var(--line);margin-bottom:24px}
.panel h2{margin:0 0 16px;font-size:17px}
.panel h3{margin:0 0 12px;font-size:15px}
.chips{display:flex;flex-wrap:wrap;gap:8px}
.chip{display:inline-block;padding:5px 12px;border-radius:999px;background:#eef2ff;color:#3730a3;text-decoration:none;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:13px;max-width:100%;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.chip:hover,.tile:hover{background:#e0e7ff}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(220px,1fr));gap:10px}
.tile{display:block;padding:12px 14px;border-radius:10px;border:1px solid var(--line);background:#fafbff;text-decoration:none;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:13px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.key-name{font-size:26px;font-weight:700;word-break:break-all;margin:4px 0 10px;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
.meta{display:flex;align-items:center;gap:12px;margin-bottom:22px;color:var(--muted)}
.badge{display:inline-block;padding:3px 10px;border-radius:6px;background:var(--accent);color:#fff;font-size:12px;font-weight:600;letter-spacing:.3px}
.value-box{margin:0;padding:16px;border-radius:10px;background:#0f172a;color:#e2e8f0;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:13px;white-space:pre-wrap;word-break:break-all;max-height:70vh;overflow:auto}
.section{padding:18px 0}
.section+.section{border-top:1px solid var(--line)}
.form-row{display:flex;flex-wrap:wrap;align-items:flex-end;gap:12px}
.field{display:flex;flex-direction:column;gap:6px;flex:1;min-width:200px}
.field label{font-size:13px;color:var(--muted)}
input[type=text],input[type=password]{width:100%;padding:10px 12px;border:1px solid var(--line);border-radius:8px;font:inherit;background:#fff}
input:focus{outline:2px solid #c7d2fe;border-color:var(--accent)}
.tips{margin:0;padding-left:20px;color:var(--muted)}
.tips li{margin:4px 0}
.back{margin-bottom:18px}
.panel h2 .muted{font-size:13px;font-weight:400;color:var(--muted);margin-left:8px}
.charts{display:grid;grid-template-columns:repeat(2,minmax(0,1fr));gap:18px}
@media (max-width:900px){.charts{grid-template-columns:minmax(0,1fr)}}
.chart{min-height:240px;overflow:hidden}
.chart .u-title{font-size:14px;font-weight:600}
select{padding:10px 12px;border:1px solid var(--line);border-radius:8px;font:inherit;background:#fff}
.field-narrow{flex:0 0 200px;min-width:160px}
.hint{margin:12px 0 16px;color:var(--muted);font-size:13px}
.table{width:100%;border-collapse:collapse;font-size:14px}
.table th,.table td{text-align:left;padding:8px 10px;border-bottom:1px solid var(--line);vertical-align:top}
.table th{color:var(--muted);font-weight:500;font-size:13px}
.table td.key{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;word-break:break-all}
.table td.key a{color:#3730a3;text-decoration:none}
.table td.num{font-variant-numeric:tabular-nums}
.status th{width:180px}
.pager{display:flex;align-items:center;gap:14px;flex-wrap:wrap;margin-top:16px;color:var(--muted);font-size:14px}
.problem{padding:12px 16px;border-radius:8px;background:#fef2f2;border:1px solid #fecaca;color:#b91c1c}
</style>
)css";

// The frame shared by the four pages behind the login; the page's own part
// goes between top and bottom.
constexpr std::string_view kFrameTop = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{Title}}</title>
)html";
// Framed puts kStyle between kFrameTop and this text, so the stylesheet lands inside head before
// this closes it. The bar links the five framed pages, and logging out is a GET form submitting to
// /logout.
constexpr std::string_view kFrameHeader = R"html(</head>
<body>
<header class="topbar">
<h1>🚀 Quorvel 管理面板</h1>
<nav>
<a href="/">仪表盘</a>
<a href="/keys">键列表</a>
<a href="/operations">数据操作</a>
<a href="/browse">键浏览</a>
<a href="/status">运行状态</a>
<form action="/logout" method="get"><button class="btn btn-light" type="submit">退出登录</button></form>
</nav>
</header>
<main class="content">
)html";
// Closes the main element opened by kFrameHeader, then body and html; every framed page ends with
// this.
constexpr std::string_view kFrameBottom = "</main>\n</body>\n</html>\n";

// The login page is served unframed with its own inline style, since it has no navigation. Its
// form has no action, so it posts username and password back to the URL it was loaded from. The
// Error section renders only when Error is set, and its text is escaped.
constexpr std::string_view kLogin = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvel 登录</title>
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;font-family:-apple-system,"Segoe UI","PingFang SC","Microsoft YaHei","Noto Sans CJK SC",sans-serif;background:linear-gradient(135deg,#4f46e5 0%,#7c3aed 50%,#db2777 100%);color:#1f2937}
.login{width:360px;max-width:calc(100vw - 32px);background:#fff;border-radius:16px;padding:36px 32px;box-shadow:0 20px 50px rgba(17,24,39,.3)}
h1{margin:0 0 24px;text-align:center;font-size:26px}
.error{margin-bottom:18px;padding:10px 14px;border-radius:8px;background:#fef2f2;border:1px solid #fecaca;color:#b91c1c;font-size:14px}
.field{margin-bottom:16px}
label{display:block;margin-bottom:6px;font-size:13px;color:#6b7280}
input{width:100%;padding:11px 12px;border:1px solid #e5e7eb;border-radius:8px;font:inherit}
input:focus{outline:2px solid #c7d2fe;border-color:#4f46e5}
button{width:100%;margin-top:8px;padding:11px;border:0;border-radius:8px;background:linear-gradient(135deg,#4f46e5,#7c3aed);color:#fff;font:inherit;font-weight:600;cursor:pointer}
button:hover{filter:brightness(1.08)}
</style>
</head>
<body>
<div class="login">
<h1>🔐 Quorvel</h1>
{{#Error}}<div class="error">{{Error}}</div>
{{/Error}}<form method="POST">
<div class="field"><label for="username">用户名</label><input type="text" id="username" name="username" required autofocus></div>
<div class="field"><label for="password">密码</label><input type="password" id="password" name="password" required></div>
<button type="submit">登录</button>
</form>
</div>
</body>
</html>
)html";

// Stats.HitCount and its neighbours are dotted lookups into the stats object. Inside the Budget
// section, Held, Limit and Evicted resolve from the budget object, and the whole section is absent
// without a budget. The triple-brace KeyLinks tag is where RenderKeyListPage cuts the text. The
// script is parsed as template text too, so it must contain no double opening brace. It keeps at
// most 600 points, matching the server's ring, and asks only for samples after the last time it
// holds. It then polls again a second after each answer, failed or not.
constexpr std::string_view kDashboard = R"html(<section class="cards">
<div class="card"><div class="label">键数量</div><div class="value">{{KeyCount}}</div></div>
<div class="card"><div class="label">命中数</div><div class="value">{{Stats.HitCount}}</div></div>
<div class="card"><div class="label">未命中数</div><div class="value">{{Stats.MissCount}}</div></div>
<div class="card"><div class="label">内存使用</div><div class="value">{{Stats.MemoryUsed}} B</div></div>{{#Budget}}
<div class="card"><div class="label">内存预算</div><div class="value">{{Held}} / {{Limit}} B</div></div>
<div class="card"><div class="label">已淘汰键</div><div class="value">{{Evicted}}</div></div>{{/Budget}}
</section>
<section class="panel">
<h2>实时图表<span class="muted">最近 10 分钟，每秒一个采样</span></h2>
<div class="charts" id="charts"></div>
</section>
<section class="panel">
<h2>最近键</h2>
<div class="chips">{{{KeyLinks}}}</div>
</section>
<link rel="stylesheet" href="/assets/uplot-1.6.32.min.css">
<script src="/assets/uplot-1.6.32.min.js"></script>
<script>
// The charts poll /api/samples once a second and append what is new; the
// server keeps the last ten minutes, so the first answer fills them at once.
(function () {
  'use strict';
  var specs = [
    {id: 'rps', title: '每秒请求数', label: '请求/秒', field: 'rps', color: '#4f46e5'},
    {id: 'hits', title: '命中率 (%)', label: '命中率', field: 'hitRatio', color: '#059669', percent: true},
    {id: 'memory', title: '内存使用 (B)', label: '已用', field: 'memory', color: '#db2777', budget: true},
    {id: 'clients', title: '客户端连接数', label: '连接', field: 'clients', color: '#0891b2'},
    {id: 'keys', title: '键数量 (16 个数据库合计)', label: '键', field: 'keys', color: '#7c3aed'},
    {id: 'evicted', title: '每秒淘汰键数', label: '淘汰/秒', field: 'evicted', color: '#dc2626'}
  ];
  var fields = ['rps', 'hitRatio', 'memory', 'clients', 'keys', 'evicted'];
  var keep = 600;
  var data = {t: []};
  fields.forEach(function (f) { data[f] = []; });
  var budget = null;
  var last = 0;
  var plots = {};
  window.quorvelCharts = plots;
  var box = document.getElementById('charts');

  function columns(spec) {
    var ys = data[spec.field];
    if (spec.percent) ys = ys.map(function (v) { return v === null ? null : v * 100; });
    var cols = [data.t.map(function (ms) { return ms / 1000; }), ys];
    if (spec.budget && budget !== null) cols.push(data.t.map(function () { return budget; }));
    return cols;
  }
  // 1234567 as "1.2M": the axis stays narrow.
  function compact(v) {
    var a = Math.abs(v);
    if (a >= 1e9) return +(v / 1e9).toFixed(1) + 'G';
    if (a >= 1e6) return +(v / 1e6).toFixed(1) + 'M';
    if (a >= 1e4) return +(v / 1e3).toFixed(1) + 'K';
    return String(+v.toFixed(2));
  }
  // Every box is placed before any plot is made, so each plot takes the
  // width of its own column.
  specs.forEach(function (spec) {
    var el = document.createElement('div');
    el.className = 'chart';
    el.id = 'chart-' + spec.id;
    box.appendChild(el);
  });
  function create(spec) {
    var el = document.getElementById('chart-' + spec.id);
    var series = [{label: '时间'}, {label: spec.label, stroke: spec.color, width: 2, fill: spec.color + '1a'}];
    if (spec.budget && budget !== null) series.push({label: '预算', stroke: '#f59e0b', width: 1.5, dash: [6, 4]});
    var opts = {title: spec.title, width: Math.max(300, el.clientWidth), height: 200, series: series,
                scales: {x: {time: true}},
                axes: [{}, {size: 60, values: function (u, vals) { return vals.map(compact); }}]};
    if (spec.percent) opts.scales.y = {range: [0, 100]};
    plots[spec.id] = new uPlot(opts, columns(spec), el);
  }
  function take(got) {
    budget = got.budget;
    for (var i = 0; i < got.t.length; i++) {
      data.t.push(got.t[i]);
      fields.forEach(function (f) { data[f].push(got[f][i]); });
    }
    var extra = data.t.length - keep;
    if (extra > 0) ['t'].concat(fields).forEach(function (f) { data[f].splice(0, extra); });
    if (data.t.length) last = data.t[data.t.length - 1];
  }
  function poll() {
    fetch('/api/samples?since=' + last, {credentials: 'same-origin', cache: 'no-store'})
      .then(function (res) {
        var type = res.headers.get('Content-Type') || '';
        if (!res.ok || type.indexOf('application/json') !== 0) throw new Error('no samples');
        return res.json();
      })
      .then(function (got) {
        take(got);
        specs.forEach(function (spec) {
          if (!plots[spec.id]) create(spec);
          else plots[spec.id].setData(columns(spec));
        });
      })
      .catch(function () {})
      .then(function () { setTimeout(poll, 1000); });
  }
  window.addEventListener('resize', function () {
    specs.forEach(function (spec) {
      var plot = plots[spec.id];
      if (plot) plot.setSize({width: Math.max(300, plot.root.parentNode.clientWidth), height: 200});
    });
  });
  poll();
})();
</script>
)html";

// The database picker marks the chosen entry through Selected, and Match is escaped into the
// input's value attribute. Each row's Link and Key are escaped as well. Next, when set, renders a
// link to the following page; the inverted section shows the end marker instead, and First always
// links back to the start.
constexpr std::string_view kBrowse = R"html(<section class="panel">
<h2>键浏览<span class="muted">数据库 {{Db}}</span></h2>
<form class="form-row" method="get" action="/browse">
<div class="field field-narrow"><label for="browse-db">数据库</label><select id="browse-db" name="db">{{#Databases}}<option value="{{Index}}"{{#Selected}} selected{{/Selected}}>db{{Index}} ({{Entries}})</option>{{/Databases}}</select></div>
<div class="field"><label for="browse-match">匹配模式</label><input type="text" id="browse-match" name="match" value="{{Match}}" placeholder="例如: user:* 或 order:[0-9]?"></div>
<button class="btn" type="submit">筛选</button>
</form>
<p class="hint">模式: * 任意字节串，? 任意一个字节，[abc] [a-z] [^a] 字节集合，\ 转义下一个字节。大小: 字符串为值的字节数，其他类型为元素个数。下拉框中的数字是条目数 (含已过期未清理的)。</p>
<table class="table" id="browse-keys">
<thead><tr><th>键</th><th>类型</th><th>剩余 TTL</th><th>大小</th></tr></thead>
<tbody>
{{#Rows}}<tr><td class="key"><a href="{{Link}}">{{Key}}</a></td><td><span class="badge">{{Type}}</span></td><td class="num">{{TTL}}</td><td class="num">{{Size}}</td></tr>
{{/Rows}}</tbody>
</table>
<div class="pager"><span id="browse-summary">本页 {{Count}} 个键，本次查看了 {{Examined}} 个条目</span>{{#Next}}<a class="btn btn-ghost" id="next-page" href="{{Next}}">下一页 →</a>{{/Next}}{{^Next}}<span id="browse-end">已到末尾</span>{{/Next}}<a class="btn btn-ghost" href="{{First}}">第一页</a></div>
</section>
)html";

// The Budget section and its inverted form make exactly one memory-budget row variant appear. With
// a budget the rows show held, limit and evicted; without one a single row says it is off.
constexpr std::string_view kStatus = R"html(<section class="panel">
<h2>运行状态</h2>
<table class="table status" id="status">
<tr><th>当前时间</th><td>{{Now}}</td></tr>
<tr><th>运行时间</th><td>{{Uptime}}</td></tr>
<tr><th>事件循环</th><td>{{EventLoop}}</td></tr>
<tr><th>客户端连接数</th><td>{{Clients}}</td></tr>
<tr><th>上次保存时间</th><td>{{SaveTime}}</td></tr>
<tr><th>上次保存耗时</th><td>{{SaveDuration}}</td></tr>
<tr><th>上次保存结果</th><td>{{SaveResult}}</td></tr>
<tr><th>快照文件</th><td>{{SnapshotFile}}</td></tr>
<tr><th>快照文件大小</th><td>{{SnapshotSize}}</td></tr>
<tr><th>内存使用</th><td>{{MemoryUsed}} B</td></tr>
{{#Budget}}<tr><th>内存预算</th><td>{{Held}} / {{Limit}} B</td></tr>
<tr><th>已淘汰键</th><td>{{Evicted}}</td></tr>
{{/Budget}}{{^Budget}}<tr><th>内存预算</th><td>未启用</td></tr>
{{/Budget}}</table>
</section>
)html";

// Message and Back are both escaped, so an error text taken from a request cannot add markup or
// leave the href attribute.
constexpr std::string_view kProblem = R"html(<section class="panel">
<h2>请求无效</h2>
<p class="problem">{{Message}}</p>
<a class="btn btn-ghost" href="{{Back}}">返回</a>
</section>
)html";

// The keys page shows its links as tiles in a grid under a heading counting them. It needs the
// KeyLinks tag, because RenderKeyListPage refuses a template without it.
constexpr std::string_view kKeys = R"html(<section class="panel">
<h2>所有键 ({{KeyCount}})</h2>
<div class="grid">{{{KeyLinks}}}</div>
</section>
)html";

// The newline after <pre> is dropped by the HTML parser, so a value's own
// leading newline survives.
constexpr std::string_view kKey = R"html(<div class="back"><a class="btn btn-ghost" href="/keys">← 返回键列表</a></div>
<section class="panel">
<div class="key-name">{{Key}}</div>
<div class="meta"><span class="badge">{{Type}}</span><span>TTL: {{TTLText}}</span></div>
<h2>值</h2>
<pre class="value-box">
{{Value}}</pre>
</section>
)html";

// Uses no tags beyond the frame's Title, so rendering fills only the title. The forms post to
// /api/insert-examples, /api/set-string and /api/delete-key with the fields key and value.
constexpr std::string_view kOperations = R"html(<section class="panel">
<h2>📦 数据操作</h2>
<div class="section">
<h3>插入示例数据</h3>
<form method="POST" action="/api/insert-examples"><button class="btn" type="submit">🔽 一键插入所有示例数据</button></form>
</div>
<div class="section">
<h3>📝 字符串 (String)</h3>
<form method="POST" action="/api/set-string" class="form-row">
<div class="field"><label for="set-key">键</label><input type="text" id="set-key" name="key" required placeholder="例如: mykey"></div>
<div class="field"><label for="set-value">值</label><input type="text" id="set-value" name="value" required placeholder="例如: Hello World!"></div>
<button class="btn" type="submit">设置</button>
</form>
</div>
<div class="section">
<h3>🗑️ 删除键</h3>
<form method="POST" action="/api/delete-key" class="form-row">
<div class="field"><label for="delete-key">键</label><input type="text" id="delete-key" name="key" required placeholder="输入要删除的键"></div>
<button class="btn btn-danger" type="submit">删除</button>
</form>
</div>
<div class="section">
<h3>💡 提示</h3>
<ul class="tips">
<li>插入示例数据后，在"键列表"中查看和编辑</li>
<li>支持的数据类型: String, Hash, List, Set, ZSet</li>
<li>也可以使用支持 RESP 协议的桌面管理客户端连接命令端口，管理这些数据</li>
</ul>
</div>
</section>
)html";

// The order of the pieces matters: kFrameTop leaves head open for the stylesheet, and kFrameHeader
// closes it before the body. Reserving the summed size lets the five appends fill one allocation.
std::string Framed(std::string_view body) {
  std::string text;
  text.reserve(kFrameTop.size() + kStyle.size() + kFrameHeader.size() + body.size() + kFrameBottom.size());
  text.append(kFrameTop).append(kStyle).append(kFrameHeader).append(body).append(kFrameBottom);
  return text;
}

}  // namespace

// Each call builds a fresh string, since callers cut and parse it. An enum value matched by no
// case falls past the switch and gives empty text.
std::string TemplateText(Page page) {
  switch (page) {
    case Page::Login: return std::string(kLogin);
    case Page::Dashboard: return Framed(kDashboard);
    case Page::Keys: return Framed(kKeys);
    case Page::Key: return Framed(kKey);
    case Page::Operations: return Framed(kOperations);
    case Page::Browse: return Framed(kBrowse);
    case Page::Status: return Framed(kStatus);
    case Page::Problem: return Framed(kProblem);
  }
  return {};
}

namespace {

// Must match the templates' triple-brace spelling exactly; a double-brace tag would not be found,
// and the key-list page would then be refused.
constexpr std::string_view kKeyLinksTag = "{{{KeyLinks}}}";

// Output is appended rather than replaced, so both halves and the links can go into one string.
// Validity is read again after rendering, so an error met while rendering also gives false. The
// partial text left in out is then dropped by the callers.
bool RenderInto(std::string& out, const std::string& text, const kainjow::mustache::data& data) {
  kainjow::mustache::mustache tmpl{text};
  if (!tmpl.is_valid()) return false;
  tmpl.render(data, [&out](const std::string& piece) { out += piece; });
  return tmpl.is_valid();
}

// The anchors of the key links, appended to out.
void AppendKeyLinks(std::string& out, const std::vector<std::string>& keys, KeyStyle style) {
  // The dashboard asks for chips and the keys page for tiles; both styles share the same link and
  // title markup.
  const std::string_view open = style == KeyStyle::Chip ? "<a class=\"chip\" href=\"" : "<a class=\"tile\" href=\"";
  // Room for keys without special bytes, so that a page of plain keys is
  // written without being moved; others grow it as usual.
  size_t room = out.size();
  // For a key of n unescaped bytes, an anchor takes open, 24 fixed bytes and three copies of the
  // key: n in the link, n in the title and n in the text. This leaves 8 bytes spare per key.
  for (const std::string& key : keys) room += open.size() + 32 + 3 * key.size();
  out.reserve(room);
  // The href gets KeyLink's percent-encoding, while the title and the text get HTML escaping. For
  // a<b, the link is /key?key=a%3Cb and the text is a&lt;b.
  for (const std::string& key : keys) {
    const std::string text = kainjow::mustache::html_escape(key);
    out.append(open).append(KeyLink(key)).append("\" title=\"").append(text).append("\">");
    out.append(text).append("</a>");
  }
}

}  // namespace

// Renders the whole template from data alone; the key-list pages go through RenderKeyListPage
// instead.
std::optional<std::string> RenderPage(Page page, const kainjow::mustache::data& data) {
  std::string out;
  if (!RenderInto(out, TemplateText(page), data)) return std::nullopt;
  return out;
}

// Both halves are rendered from the same data, and each is parsed on its own. So the tag must sit
// outside any section, or a half would be unbalanced and the page refused. Pages without the tag,
// all but the dashboard and the keys page, give nothing. Writing the links directly spares
// building one large string for the template engine to copy.
std::optional<std::string> RenderKeyListPage(Page page, const kainjow::mustache::data& data,
                                             const std::vector<std::string>& keys, KeyStyle style) {
  const std::string text = TemplateText(page);
  const size_t hole = text.find(kKeyLinksTag);
  if (hole == std::string::npos) return std::nullopt;
  std::string out;
  if (!RenderInto(out, text.substr(0, hole), data)) return std::nullopt;
  AppendKeyLinks(out, keys, style);
  if (!RenderInto(out, text.substr(hole + kKeyLinksTag.size()), data)) return std::nullopt;
  return out;
}

}  // namespace quorvel::web
