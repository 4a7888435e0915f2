#include "features/browser/page_scripts.h"

#include <array>
#include <charconv>

namespace corvane::browser {

std::string number_text(double value) {
    // Fixed notation without a precision gives the shortest digits that read back exactly.
    std::array<char, 400> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (error != std::errc()) return "0";
    return std::string(buffer.data(), end);
}

// Selectors: "#id"; else the first of data-testid, data-test, name and aria-label as an
// attribute selector; else tag and first class (the row selector, which also names every row of
// a list); else the tag. Visible: a box with area whose top lies within two window heights.
// Result lists: the direct children of list-like containers grouped by tag and first class; a
// container that lies around a list at least as long as its own is the page, not the list.
const std::string_view page_map_script = R"JS((()=>{
const H=window.innerHeight;
const cut=(s,n)=>{const a=Array.from(s);return a.length>n?a.slice(0,n).join(''):s;};
const len=s=>Array.from(s).length;
const clean=s=>String(s==null?'':s).trim();
const squash=s=>clean(s).replace(/\s+/g,' ');
const text=e=>clean(typeof e.innerText==='string'?e.innerText:e.textContent);
const boxed=e=>{const r=e.getBoundingClientRect();return r.width>0&&r.height>0;};
const visible=e=>{const r=e.getBoundingClientRect();return r.width>0&&r.height>0&&r.top<2*H;};
const tag=e=>e.tagName.toLowerCase();
const firstClass=e=>e.classList&&e.classList.length?e.classList[0]:'';
const rowSel=e=>{const c=firstClass(e);return c?tag(e)+'.'+CSS.escape(c):tag(e);};
const sel=e=>{
  if(e.id)return '#'+CSS.escape(e.id);
  for(const a of ['data-testid','data-test','name','aria-label']){
    const v=e.getAttribute(a);
    if(v)return tag(e)+'['+a+'="'+CSS.escape(v)+'"]';
  }
  return rowSel(e);
};
const label=e=>{
  const a=clean(e.getAttribute('aria-label'));if(a)return cut(a,60);
  const p=clean(e.getAttribute('placeholder'));if(p)return cut(p,60);
  const l=e.labels&&e.labels[0];return l?cut(text(l),60):'';
};
const inputs=[];
for(const e of document.querySelectorAll('input,textarea,select,[contenteditable="true"],[role=searchbox],[role=combobox],[role=textbox]')){
  if(inputs.length>=25)break;
  if(!visible(e))continue;
  const kind=String((typeof e.type==='string'&&e.type)||e.getAttribute('role')||tag(e)).toLowerCase();
  inputs.push({sel:sel(e),kind:kind,label:label(e)||cut(text(e),60)});
}
const controls=[];
let taken=0;
for(const e of document.querySelectorAll('button,[role=button],a[href]')){
  if(taken>=40)break;
  if(!visible(e))continue;
  taken++;
  const t=cut(text(e),40);
  if(t)controls.push({sel:sel(e),text:t});
}
const fields=row=>{
  const out=[];
  let link=null,inside=false;
  for(const a of row.querySelectorAll('a')){if(len(text(a))>2){link=a;inside=true;break;}}
  if(!link)link=row.closest('a');
  if(link&&link.hasAttribute('href'))
    out.push({name:'url',sel:inside?'a[href]':':scope',attr:'href',sample:cut(link.getAttribute('href'),80)});
  let price=false,rating=false,longest=null,longest_len=0;
  const leaves=[row,...row.querySelectorAll('*')].filter(e=>e.children.length===0);
  for(const e of leaves){
    const t=text(e);
    if(!t)continue;
    if(/[₩$€¥£]\s?[\d,.]+|[\d,.]+\s?(원|만원|억|달러)/.test(t)){
      if(!price&&out.length<5)out.push({name:'price',sel:rowSel(e),sample:cut(t,60)});
      price=true;
    }else if(/^[★☆]|^\d[.,]\d{1,2}\s*(\(\d+\))?$/.test(t)){
      if(!rating&&out.length<5)out.push({name:'rating',sel:rowSel(e),sample:cut(t,60)});
      rating=true;
    }else{
      const n=len(t);
      if(n>=4&&n<=120&&n>longest_len){longest=e;longest_len=n;}
    }
  }
  let title=null,title_text='';
  if(link&&inside){title=link;title_text=squash(text(link));}
  else{
    const h=row.querySelector('h1,h2,h3,h4,h5,h6,[role=heading]');
    if(h&&text(h)){title=h;title_text=squash(text(h));}
    else if(longest){title=longest;title_text=squash(text(longest));}
  }
  if(title&&out.length<5)out.push({name:'title',sel:rowSel(title),sample:cut(title_text,60)});
  return out;
};
const candidates=[];
for(const c of document.querySelectorAll('ul,ol,div,section,tbody,table,main,form,nav,dl')){
  const kids=Array.from(c.children).filter(boxed);
  if(kids.length<4)continue;
  const groups=new Map();
  for(const k of kids){
    const key=tag(k)+'|'+firstClass(k);
    let g=groups.get(key);
    if(!g){g={count:0,linked:0,row:k,size:-1,text:''};groups.set(key,g);}
    g.count++;
    if(k.querySelector('a[href]'))g.linked++;
    const t=text(k),n=len(t);
    if(n>g.size){g.size=n;g.row=k;g.text=t;}
  }
  const kept=[...groups.values()].filter(g=>g.count>=4&&g.size>=8).sort((a,b)=>b.count-a.count||b.size-a.size).slice(0,2);
  for(const g of kept)
    candidates.push({box:c,row:g.row,sel:sel(c),itemSel:rowSel(g.row),count:g.count,linked:g.linked,sample:cut(squash(g.text),160)});
}
const lists=candidates.filter(a=>!candidates.some(b=>b.box!==a.box&&a.box.contains(b.box)&&b.count>=a.count));
lists.sort((a,b)=>b.count-a.count);
const results=lists.slice(0,3).map(k=>({sel:k.sel,itemSel:k.itemSel,count:k.count,linked:k.linked,sample:k.sample,fields:fields(k.row)}));
return JSON.stringify({url:location.href,title:document.title,inputs:inputs,controls:controls,results:results});
})())JS";

std::string element_at_point_script(double x, double y) {
    return R"JS((()=>{const e=document.elementFromPoint()JS" + number_text(x) + "," + number_text(y) +
           R"JS();if(!e)return '';
const t=e.tagName.toLowerCase();
let s=t;
if(e.id)s='#'+CSS.escape(e.id);
else{const d=e.getAttribute('data-testid');if(d)s=t+'[data-testid="'+d+'"]';}
const cut=(v,n)=>{const a=Array.from(v);return a.length>n?a.slice(0,n).join(''):v;};
const x=String(typeof e.innerText==='string'?e.innerText:'').trim()||String(e.value==null?'':e.value).trim();
return JSON.stringify({sel:s,text:cut(x,60),kind:String((typeof e.type==='string'&&e.type)||t).toLowerCase(),ac:e.getAttribute('autocomplete')||''});
})())JS";
}

const std::string_view active_element_script = R"JS((()=>{const e=document.activeElement;if(!e)return '{}';
const t=e.tagName?e.tagName.toLowerCase():'';
const name=e.getAttribute('name');
let s=t;
if(e.id)s='#'+CSS.escape(e.id);
else if(name)s=t+'[name="'+name+'"]';
const cut=(v,n)=>{const a=Array.from(v);return a.length>n?a.slice(0,n).join(''):v;};
const l=String(e.getAttribute('aria-label')||e.getAttribute('placeholder')||'').trim();
const d={sel:s,kind:String((typeof e.type==='string'&&e.type)||t||'').toLowerCase(),ac:e.getAttribute('autocomplete')||'',label:cut(l,60)};
if(name)d.name=name;
if(e.id)d.id=e.id;
return JSON.stringify(d);
})())JS";

const std::string_view page_setup_script =
    "(function(){var w=window;if(Object.getOwnPropertyDescriptor(w,'__corvaneAiTimers'))return;"
    "try{Object.defineProperty(w,'__corvaneAiTimers',{value:{i:[],t:[],r:[]},writable:true,configurable:true,"
    "enumerable:false});}catch(e){}})();";

std::string cursor_script(double x, double y) {
    return "(()=>{const e=document.elementFromPoint(" + number_text(x) + "," + number_text(y) +
           ");return e?getComputedStyle(e).cursor:'default';})()";
}

}  // namespace corvane::browser
