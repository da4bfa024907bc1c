"""Pages in the traffic-police site's markup, for the fixture site, the tests and the benchmarks."""

MARKER = '<td style="border-color:#B8D0DB;border-width:1px;border-style:Solid;">'

HEAD = """<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN">
<html xmlns="http://www.w3.org/1999/xhtml"><head><meta http-equiv="Content-Type" content="text/html; charset=utf-8" />
<title>机动车违法查询</title></head><body>
<form name="form1" method="post" action="R_WeiFa.aspx" id="form1">
<table cellspacing="0" rules="all" border="1" id="GridView1" style="border-color:#B8D0DB;border-width:1px;border-style:Solid;width:100%;border-collapse:collapse;">
<tr style="background-color:#E8F3FF;"><th scope="col">序号</th><th scope="col">号牌号码</th><th scope="col">违法行为</th><th scope="col">违法时间</th><th scope="col">违法地点</th><th scope="col">违法代码</th><th scope="col">采集机关</th></tr>
"""
TAIL = "</table>\n</form></body></html>\n"


def cell(content, padded=True):
    """One cell: the reason cell ends at </td>, the others are padded with blanks."""
    return MARKER + content + ("      </td>" if padded else "</td>")


def record_row(number, plate, reason, time, place, code, department):
    return ("<tr>" + cell(str(number)) + cell(plate) + cell(reason, padded=False) + cell(time) + cell(place)
            + cell(code) + cell(department) + "</tr>\n")


def result_page(plate, records):
    """records: (reason, time, place, code, department) tuples; returns UTF-8 bytes."""
    rows = "".join(record_row(i + 1, plate, *r) for i, r in enumerate(records))
    return (HEAD + rows + TAIL).encode("utf-8")


def no_record_page():
    return (HEAD + '<tr><td colspan="7">没有找到相关记录</td></tr>\n' + TAIL).encode("utf-8")


SAMPLE_RECORDS = [
    ("&nbsp;", "2010-10-19 08:30", "人民南路二段", "1240", "市交警支队一大队"),
    ("机动车违反禁止标线指示的", "2010-10-20 17:05", "汉安大道东段", "1303", "市交警支队二大队"),
    ("&nbsp;", "2010-11-02 10:12", "城西高速入口", "1711", "高速公路交警"),
    ("&nbsp;", "2010-11-05 21:40", "沱江路", "9999", "市交警支队一大队"),
]

_CODES = ["1240", "1303", "1015", "1603", "1074", "1711", "13031", "9999", "1204", "1017"]


def generated_records(n):
    """n varied records, for big pages."""
    out = []
    for i in range(n):
        code = _CODES[i % len(_CODES)]
        reason = "&nbsp;" if i % 3 == 0 else "机动车违反禁止标线指示的"
        out.append((reason, "2010-%02d-%02d %02d:%02d" % (i % 12 + 1, i % 28 + 1, i % 24, i % 60),
                    "汉安大道东段%d号" % i, code, "市交警支队%d大队" % (i % 5 + 1)))
    return out


def home_page(data_time="2010-10-19 08:30"):
    return ("<html><head><title>交警支队</title></head><body><div>数据更新时间："
            '<span id="LaTime1">' + data_time + "</span></div></body></html>\n").encode("utf-8")
